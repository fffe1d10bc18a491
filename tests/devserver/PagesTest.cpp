#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "DepthProfileSvg.h"
#include "Pages.h"
#include "SampleDocuments.h"
#include "TestServer.h"
#include "support/TestPaths.h"

namespace {

Upload uploadOf(const std::string& document) {
    Upload u;
    u.id = 7;
    u.publicId = "0123456789abcdef0123456789abcdef";
    u.accountId = 1;
    u.computerModel = "LDC Mares Puck Pro";
    u.version = "SorvaneAgent v1.0.1";
    u.document = document;
    u.log = "20141130 080000 GMT - INFO     - ComputerLibdc @ 12 - Downloading the dives.";
    u.created = devtest::START;
    return u;
}

const Account OWNER{1, "diver@example.com", "diver", "100000000000001", devtest::START};

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(CompletionPage, ShowsTheDivesOfAMaresDocument) {
    const std::string page = Pages::completion(uploadOf(samples::mares()), OWNER);
    EXPECT_NE(page.find("2 dives in a Mares document from Mares M2"), std::string::npos);
    EXPECT_NE(page.find("<td>2014-11-02</td><td>09:30:00</td><td>45 min</td><td>29.1 m</td><td>&mdash;</td>"),
              std::string::npos);
    EXPECT_NE(
        page.find("<td>2014-11-02</td><td>14:00:00</td><td>1 min</td><td>&mdash;</td><td>18.5 &deg;C</td>"),
        std::string::npos);
    EXPECT_EQ(count(page, "<svg "), 2u);
    EXPECT_EQ(count(page, "<polyline "), 1u);
    EXPECT_NE(page.find("No depth samples"), std::string::npos);
    EXPECT_NE(page.find("diver (diver@example.com)"), std::string::npos);
    EXPECT_NE(page.find("action=\"/uploads/0123456789abcdef0123456789abcdef/finish\""), std::string::npos);
}

TEST(CompletionPage, ShowsTheDiveOfALibdivecomputerDocument) {
    const std::string page = Pages::completion(uploadOf(samples::libdivecomputer()), OWNER);
    EXPECT_NE(page.find("1 dive in a libdivecomputer document"), std::string::npos);
    EXPECT_NE(page.find("<td>2014-11-30</td><td>08:05:07</td><td>2 min 5 s</td><td>7.8 m</td>"
                        "<td>21.5 &deg;C</td>"),
              std::string::npos);
    EXPECT_EQ(count(page, "<polyline "), 1u);
    EXPECT_NE(page.find("gaschange at 2:05"), std::string::npos);
    EXPECT_NE(page.find("2014-11-30 22:59:59 UTC"), std::string::npos);
}

TEST(CompletionPage, EscapesEverythingTheUploadBrought) {
    Upload u = uploadOf(
        "<profile><device><vendor>&lt;b&gt;</vendor></device><REPGROUP><DIVE><DATE>&lt;img src=x "
        "onerror=alert(1)&gt;"
        "</DATE><TIME>\"'&amp;</TIME></DIVE></REPGROUP></profile>");
    u.computerModel = "<script>alert(1)</script>";
    u.version = "<i>v</i>";
    u.log = "</pre><script>alert(2)</script>";
    Account owner = OWNER;
    owner.nickname = "<u>diver</u>";
    const std::string page = Pages::completion(u, owner);
    for (const char* raw : {"<script", "<img", "<b>", "<i>", "<u>"})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.find("&quot;&#39;&amp;"), std::string::npos);
}

TEST(CompletionPage, MalformedDocumentGivesAClearErrorAndNoImport) {
    const std::string page = Pages::completion(uploadOf("<profile udcf='1'><REPGROUP><DIVE>"), OWNER);
    EXPECT_NE(page.find("These dives cannot be shown."), std::string::npos);
    EXPECT_NE(page.find("not well-formed XML"), std::string::npos);
    EXPECT_EQ(page.find("/finish"), std::string::npos);
    EXPECT_NE(page.find("&lt;profile udcf=&#39;1&#39;&gt;"), std::string::npos);  // the raw document, escaped
}

TEST(CompletionPage, FinishedUploadSaysSo) {
    Upload u = uploadOf(samples::suunto());
    u.finished = true;
    const std::string page = Pages::completion(u, std::nullopt);
    EXPECT_NE(page.find("These dives are in your logbook."), std::string::npos);
    EXPECT_EQ(page.find("/finish"), std::string::npos);
    EXPECT_NE(page.find("unknown diver"), std::string::npos);
    EXPECT_NE(page.find("<td>66 min</td><td>18.2 m</td><td>20.0 &deg;C</td>"), std::string::npos);
}

TEST(DurationText, ReadsAsADiverWould) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0 s"},         {40, "40 s"},     {59.6, "1 min"}, {60, "1 min"},
                 {125, "2 min 5 s"}, {3960, "66 min"}, {-5, "0 s"}};
    for (const auto& c : cases) EXPECT_EQ(Pages::durationText(c.seconds), c.text) << c.seconds;
}

// The picture of a reviewed rendering; set DEVSERVER_UPDATE_GOLDEN=1 to write it anew.
TEST(DepthProfileSvg, MatchesTheReviewedRendering) {
    const auto log = DiveParser::parse(samples::libdivecomputer());
    const std::string svg = DepthProfileSvg::render(log.dives.at(0));
    const std::string path = std::string(DEVSERVER_FIXTURES) + "/libdivecomputer_dive.svg";
    if (std::getenv("DEVSERVER_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << svg;
    EXPECT_EQ(svg, devtest::readFile(path));
}

TEST(DepthProfileSvg, DrawsDeeperFurtherDownAndLaterFurtherRight) {
    DiveParser::Dive d;
    d.profile = {{0, 0}, {600, 30}, {1200, 10}, {1800, 0}};
    d.maxDepth = 30;
    const std::string svg = DepthProfileSvg::render(d);
    // 30 m on a 30 m axis is the bottom edge (12 + 196), time 1800 s the right edge (48 + 576).
    EXPECT_NE(svg.find("points=\"48.0,12.0 240.0,208.0 432.0,77.3 624.0,12.0\""), std::string::npos) << svg;
    EXPECT_NE(svg.find(">30 m</text>"), std::string::npos);
    EXPECT_NE(svg.find(">30</text>"), std::string::npos);
}

}  // namespace
