/*
 * Tests DiveParser::parse and DiveParser::parseNumber against three sample documents, hand-written
 * fragments and randomly damaged copies. Each test parses a whole document string and checks the
 * log it returns: flavour, vendor and model, and for each dive the date, time, optional duration,
 * temperature and maximum depth, profile samples, events and warnings. Text that is not a dive
 * profile must throw DiveParser::DocumentError. Unreadable values inside a valid envelope instead
 * become warnings on their dive. The last test also hands each damaged document to
 * Pages::completion and checks that the page still closes with </html>.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <random>

#include "DiveParser.h"
#include "Pages.h"
#include "SampleDocuments.h"

namespace {

using DiveParser::Flavour;

// The expectations compare doubles with EXPECT_EQ, so the parser's arithmetic must give these
// exact values. A change in the order of a unit conversion can break a value such as 3.3528 even
// when it is still close.
TEST(DiveParser, SuuntoDocumentGivesMinutesDepthsAndEvents) {
    const auto log = DiveParser::parse(samples::suunto());
    EXPECT_EQ(log.flavour, Flavour::Suunto);
    EXPECT_EQ(log.vendor, "Suunto");
    EXPECT_EQ(log.model, "Vyper");
    ASSERT_EQ(log.dives.size(), 1u);
    const auto& d = log.dives[0];
    EXPECT_EQ(d.date, "2014-10-29");
    EXPECT_EQ(d.time, "10:15:00");
    // 3960 seconds is 66 minutes, stored as seconds.
    EXPECT_EQ(d.durationSeconds, 3960.0);
    EXPECT_EQ(d.temperature, 20.0);
    EXPECT_EQ(d.maxDepth, 18.2);
    ASSERT_EQ(d.profile.size(), 4u);
    EXPECT_EQ(d.profile[1].seconds, 20.0);
    EXPECT_EQ(d.profile[1].metres, 3.3528);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].label, "ASCENT");
    EXPECT_EQ(d.events[0].seconds, 600.0);
    EXPECT_TRUE(d.warnings.empty());
}

// A missing TEMPERATURE leaves the optional empty rather than setting it to zero. The event label
// keeps its inner double space, so label text is not collapsed.
TEST(DiveParser, MaresDocumentLeavesMissingValuesUnknown) {
    const auto log = DiveParser::parse(samples::mares());
    EXPECT_EQ(log.flavour, Flavour::Mares);
    ASSERT_EQ(log.dives.size(), 2u);
    const auto& first = log.dives[0];
    EXPECT_EQ(first.durationSeconds, 45 * 60.0);
    EXPECT_FALSE(first.temperature.has_value());
    EXPECT_EQ(first.maxDepth, 29.1);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].label, "2  F_8");
    EXPECT_EQ(first.events[0].seconds, 20.0);
    const auto& second = log.dives[1];
    EXPECT_EQ(second.temperature, 18.5);
    EXPECT_EQ(second.durationSeconds, 60.0);
    // The second dive has no samples and no given maximum depth, so maxDepth stays unset rather
    // than becoming 0.
    EXPECT_FALSE(second.maxDepth.has_value());
    EXPECT_TRUE(second.profile.empty());
}

// This flavour has no vendor, so the vendor is the empty string. The profile times are checked in
// ascending order, and the last one (125) equals the duration.
TEST(DiveParser, LibdivecomputerDocumentCountsSecondsAndSortsSamples) {
    const auto log = DiveParser::parse(samples::libdivecomputer());
    EXPECT_EQ(log.flavour, Flavour::Libdivecomputer);
    EXPECT_EQ(log.vendor, "");
    ASSERT_EQ(log.dives.size(), 1u);
    const auto& d = log.dives[0];
    EXPECT_EQ(d.date, "2014-11-30");
    EXPECT_EQ(d.time, "08:05:07");
    EXPECT_EQ(d.durationSeconds, 125.0);
    EXPECT_EQ(d.temperature, 21.5);
    EXPECT_EQ(d.maxDepth, 7.75);
    ASSERT_EQ(d.profile.size(), 4u);
    const double times[] = {0, 5, 60, 125};
    // Streaming i into the failure message names the sample index that differs.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(d.profile[i].seconds, times[i]) << i;
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].label, "gaschange");
}

// A bare envelope and a udcf profile with an empty REPGROUP both parse without throwing. Compare
// the refused "no REPGROUP" case below, where the REPGROUP element is absent altogether.
TEST(DiveParser, EnvelopeWithoutDivesHasNoDives) {
    EXPECT_TRUE(DiveParser::parse(std::string(DiveDocument::SUUNTO_START) + DiveDocument::END).dives.empty());
    EXPECT_TRUE(
        DiveParser::parse("<profile udcf='1'><device><model></model></device><REPGROUP></REPGROUP></profile>")
            .dives.empty());
}

// Traced: "ten" as the duration gives warning 1, "nan" as the temperature gives warning 2, the
// overflowing 1e400 depth gives warning 3, and "+2" (a leading plus is refused, see parseNumber)
// gives warning 4. Only the t=9/d=2.5 pair survives, so the profile holds one sample and maxDepth
// is taken from it.
TEST(DiveParser, UnreadableValuesBecomeWarningsNotFailures) {
    const auto log = DiveParser::parse(
        "<profile><device><vendor>Mares</vendor></device><REPGROUP><DIVE><DURATION>ten</DURATION>"
        "<TEMPERATURE>nan</TEMPERATURE><SAMPLES><t>0</t><d>1e400</d><t>5</t><d>+2</d><t>9</t><d>2.5</d></"
        "SAMPLES>"
        "</DIVE></REPGROUP></profile>");
    ASSERT_EQ(log.dives.size(), 1u);
    const auto& d = log.dives[0];
    EXPECT_FALSE(d.durationSeconds.has_value());
    EXPECT_FALSE(d.temperature.has_value());
    EXPECT_EQ(d.warnings.size(), 4u);
    ASSERT_EQ(d.profile.size(), 1u);
    EXPECT_EQ(d.maxDepth, 2.5);
}

// 1000 unreadable depths must give exactly 21 warnings. Changing the warning cap changes this
// expected count.
TEST(DiveParser, WarningsAreCapped) {
    std::string doc = "<profile><REPGROUP><DIVE><SAMPLES>";
    for (int i = 0; i < 1000; ++i) doc += "<d>x</d>";
    doc += "</SAMPLES></DIVE></REPGROUP></profile>";
    EXPECT_EQ(DiveParser::parse(doc).dives[0].warnings.size(), 21u);
}

// Each case must throw DocumentError whose message contains the given fragment. ADD_FAILURE is
// used rather than FAIL, so an accepted case is reported and the loop still goes on to the
// remaining cases.
TEST(DiveParser, DocumentsThatAreNotDiveDocumentsAreRefused) {
    const struct {
        std::string doc;
        const char* message;
    } cases[] = {
        {"", "no dive profile document"},
        {"  ", "no dive profile document"},
        {"<profile><REPGROUP>", "not well-formed"},
        {"<html><body/></html>", "'html', not 'profile'"},
        {"<profile udcf='1'><device/></profile>", "no REPGROUP"},
    };
    for (const auto& c : cases) {
        try {
            DiveParser::parse(c.doc);
            ADD_FAILURE() << "accepted: " << c.doc;
        } catch (const DiveParser::DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// before is copied into a std::string because the pointer setlocale returns may be overwritten by
// the next setlocale call. If the locale is not installed, setlocale leaves the current one in
// place and the cases still run. Accepted forms: leading zeros, surrounding blanks and exponents.
// Refused forms, which give nullopt: a decimal comma, empty text, inf, hex and a leading plus.
TEST(DiveParser, NumbersAreReadWhateverTheLocale) {
    // A decimal comma locale where one is installed; the reading must not notice.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"20.000000", 20.0},   {"05", 5.0},        {" -1.5 ", -1.5},      {"1e+06", 1e6},
                 {"3,5", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
                 {"+1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(DiveParser::parseNumber(c.text), c.value) << c.text;
    // EXPECT failures do not leave the test early, so this restore always runs.
    std::setlocale(LC_ALL, before.c_str());
}

}  // namespace

namespace {

// Random damage to real documents: every result is a reading or a DocumentError, and
// the page renders either way. Under the sanitizers this also checks memory use.
TEST(DiveParser, DamagedDocumentsNeverCrashThePage) {
    // A fixed seed makes every run apply the same damage, so a failure can be reproduced.
    std::mt19937 random(20141029);
    const std::string sources[] = {samples::suunto(), samples::mares(), samples::libdivecomputer()};
    // sizeof alphabet - 1 drops only the literal's terminating NUL; the embedded \x00 and the \xff
    // byte stay in the pool of characters to pick from.
    const char alphabet[] = "<>/&;'\"=#x0123456789.-tdDIVE \x00\xff";
    int readable = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string doc = sources[i % 3];
        // Between 1 and 4 edits per document.
        const int edits = 1 + static_cast<int>(random() % 4);
        // The loop stops once truncation has emptied the document, since random() % doc.size()
        // would otherwise divide by zero.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            const std::size_t at = random() % doc.size();
            // The four kinds of damage are: replace one byte, erase 1 to 8 bytes, insert one byte,
            // and cut the document off at the chosen position.
            switch (random() % 4) {
                case 0:
                    doc[at] = alphabet[random() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    doc.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    doc.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                    break;
                case 3:
                    doc.resize(at);
                    break;
            }
        }
        Upload u;
        u.publicId = "0123456789abcdef0123456789abcdef";
        u.document = doc;
        try {
            DiveParser::parse(doc);
            ++readable;
        } catch (const DiveParser::DocumentError&) {
            ++refused;
        }
        // Pages::completion is called whether the parse succeeded or threw, so the page must
        // render in both cases.
        EXPECT_NE(Pages::completion(u, std::nullopt).find("</html>"), std::string::npos);
    }
    // Requiring more than 100 of each outcome shows the damage really produces both readable and
    // refused documents, so neither branch goes untested.
    EXPECT_GT(readable, 100);
    EXPECT_GT(refused, 100);
}

}  // namespace
