// Downloads that go on from the mark of the newest dive that already left the
// agent: the Suunto driver stops at the first dive that is not newer, the Mares
// driver reads every header but only the samples of newer dives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlayDevice.h"
#include "computers/ComputerMares.h"
#include "computers/ComputerSuunto.h"
#include "computers/DeviceMaresEmu.h"
#include "computers/DeviceSuuntoEmu.h"
#include "foundation/Logger.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The DIVE elements of a document, in order.
std::vector<std::string> divesOf(const std::string& document) {
    // Each element runs from "<DIVE>" through the end of the next "</DIVE>", 7 being its length;
    // the search resumes one past the last start.
    std::vector<std::string> dives;
    for (std::size_t at = document.find("<DIVE>"); at != std::string::npos;
         at = document.find("<DIVE>", at + 1))
        dives.push_back(document.substr(at, document.find("</DIVE>", at) + 7 - at));
    return dives;
}

// Returns the text between the first open and the next close after it, or "" when open is absent.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return "";
    return text.substr(a + open.size(), text.find(close, a) - a - open.size());
}

// "YYYY-MM-DD HH:MM:SS" of a DIVE element.
std::string startOf(const std::string& dive) {
    // Every field has a fixed width, so comparing these strings follows time order.
    return between(dive, "<DATE>", "</DATE>") + " " + between(dive, "<TIME>", "</TIME>");
}

// Builds a mark set of one entry holding the given time.
DiveMarks markAt(const std::string& when) {
    return {{"", DiveMark{when, ""}}};
}

// ---- Mares ----

struct MaresRun {
    std::string document;
    ComputerStatus status;
    int headerRequests = 0;
    int sampleRequests = 0;
    DiveMark since, newest;
};

// A download through the emulator, counting the read requests by address.
MaresRun maresDownload(const DiveMarks* marks) {
    // The emulator outlives the driver; played stays valid because the driver owns the device
    // until this function returns.
    DeviceMaresEmu emu;
    auto device = std::make_unique<PlayDevice>(&emu);
    PlayDevice* played = device.get();
    ComputerMares driver(std::move(device));
    if (marks) driver.setNewDivesOnly(*marks);
    MaresRun run;
    driver.get_all_dives(run.document);
    run.status = driver.get_status();
    run.since = driver.sinceMark();
    run.newest = driver.newestMark();
    for (std::size_t i = 0; i < played->writes.size(); ++i) {
        const std::string request = played->writtenText(i);
        // The low byte is characters 3 and 4, the high byte 5 and 6: "<5100010A00>" gives 0x00 +
        // 256*0x01 = 0x100. Requests at or above SAMPLE_ADDRESS count as sample reads.
        const int address =
            std::stoi(request.substr(3, 2), nullptr, 16) + 256 * std::stoi(request.substr(5, 2), nullptr, 16);
        ++(address >= ComputerMares::SAMPLE_ADDRESS ? run.sampleRequests : run.headerRequests);
    }
    return run;
}

class Incremental : public ::testing::Test {
protected:
    void SetUp() override { Logger::clear(); }
};

TEST_F(Incremental, MaresGoesOnFromTheMarkAndReadsOnlyTheNewerSamples) {
    // A full download gives 41 dives, a request for each of the 50 header slots and 125 sample
    // requests, with the latest start as newest mark and no since mark.
    const MaresRun full = maresDownload(nullptr);
    const std::vector<std::string> all = divesOf(full.document);
    ASSERT_EQ(all.size(), 41u);
    EXPECT_EQ(full.sampleRequests, 125);
    EXPECT_EQ(full.headerRequests, 50);
    std::string newestStart;
    // The fixed-width start strings make the string maximum the latest dive.
    for (const std::string& d : all) newestStart = std::max(newestStart, startOf(d));
    ASSERT_EQ(newestStart, "2010-06-29 14:14:00");
    EXPECT_EQ(full.newest, (DiveMark{newestStart, ""}));
    EXPECT_TRUE(full.since.empty());

    struct Case {
        const char* name;
        std::string mark;
        int maxSampleRequests;  // -1: as many as the whole download
    };
    // Headers are read in full each time, while sample requests shrink with the mark: none when
    // the mark is at or past the newest, at most 10 when it is a minute before it.
    const Case cases[] = {
        {"no mark", "", -1},
        {"older than every dive", "1999-01-01 00:00:00", -1},
        {"the first dive", "2006-04-02 00:05:00", -1},
        {"two dives before the newest", "2010-06-28 14:05:00", 10},
        {"a minute before the newest", "2010-06-29 14:13:00", 10},
        {"the newest", newestStart, 0},
        {"after the newest", "2030-01-01 00:00:00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiveMarks marks = markAt(c.mark);
        const MaresRun run = maresDownload(&marks);
        std::vector<std::string> expected;
        for (const std::string& d : all)
            if (c.mark.empty() || startOf(d) > c.mark) expected.push_back(d);
        // The newer dives exactly as the whole download writes them, samples included.
        EXPECT_EQ(divesOf(run.document), expected);
        const int n = static_cast<int>(expected.size());
        // The first two figures follow the count of new dives; the last two stay as in a full
        // download.
        EXPECT_EQ(run.status, ComputerStatus(n, n, 2, 100));
        EXPECT_EQ(run.headerRequests, 50);
        if (c.maxSampleRequests < 0)
            EXPECT_EQ(run.sampleRequests, 125);
        else
            EXPECT_LE(run.sampleRequests, c.maxSampleRequests);
        EXPECT_EQ(run.since, (DiveMark{c.mark, ""}));
        // A newest mark appears only when at least one dive is new; otherwise it is an empty
        // DiveMark.
        EXPECT_EQ(run.newest, n ? (DiveMark{newestStart, ""}) : DiveMark());
    }
}

TEST_F(Incremental, MarksOnlyCountWhenTheDownloadIsAskedToGoOnFromThem) {
    // A driver that was not asked for new dives only reads everything (--all).
    DeviceMaresEmu emu;
    // Without setNewDivesOnly the driver reads every dive.
    ComputerMares driver(std::make_unique<PlayDevice>(&emu));
    std::string document;
    driver.get_all_dives(document);
    EXPECT_EQ(divesOf(document).size(), 41u);

    // A mark kept under a serial number the computer does not report is not its own.
    const DiveMarks other = {{"1234", DiveMark{"2030-01-01 00:00:00", ""}}};
    // Dated 2030, this mark would hide every dive if it applied; all 41 come back and no since
    // mark is set.
    const MaresRun run = maresDownload(&other);
    EXPECT_EQ(divesOf(run.document).size(), 41u);
    EXPECT_TRUE(run.since.empty());
}

// ---- Suunto ----

Bytes packet(unsigned char start, const Bytes& data) {
    // A packet is start, length, data, then the XOR of all earlier bytes, so packet(0x09, {})
    // gives 09 00 09.
    Bytes out;
    out.push_back(start);
    out.push_back(static_cast<unsigned char>(data.size()));
    unsigned char crc = start ^ out.back();
    for (unsigned char b : data) {
        out.push_back(b);
        crc ^= b;
    }
    out.push_back(crc);
    return out;
}

// One short dive's answer: temperatures, end marker, one depth change, then the
// header (minute, hour, day, month, year, ...).
Bytes suuntoDive(unsigned char start, int day, int hour) {
    // Only the hour and day bytes change between dives; the cases below expect starts of
    // 2010-07-31 16:34, 2010-07-31 09:34 and 2010-07-30 14:34.
    const Bytes profile = {0x00,
                           0x00,
                           0x17,
                           0x14,
                           0x80,
                           0x0B,
                           0x22,
                           static_cast<unsigned char>(hour),
                           static_cast<unsigned char>(day),
                           0x07,
                           0x0A,
                           0x1C,
                           0x0F,
                           0x00,
                           0x00,
                           0x03,
                           0x14,
                           0x09,
                           0x03,
                           0x29};
    return packet(start, profile);
}

struct SuuntoRun {
    std::vector<std::string> starts;
    ComputerStatus status;
    int commands = 0;
    DiveMark newest;
};

// Three dives, newest first, as the computer hands them.
SuuntoRun suuntoDownload(const DiveMarks* marks) {
    // No emulator behind this device: every answer comes from onWrite, and played stays valid
    // while the driver owns the device.
    auto device = std::make_unique<PlayDevice>();
    PlayDevice* played = device.get();
    const std::vector<std::pair<int, int>> dives = {{31, 16}, {31, 9}, {30, 14}};
    // Called for each written command. Request k (writes.size() - 1, from 0) gets dive k under the
    // command's start byte, and later requests get the empty packet. dives is captured by
    // reference, which holds because the download runs within this function.
    played->onWrite = [&dives](PlayDevice& p, const Bytes& w) {
        const std::size_t asked = p.writes.size() - 1;
        const unsigned char start = w.at(0);
        if (asked < dives.size())
            p.play(suuntoDive(start, dives[asked].first, dives[asked].second));
        else
            p.play(packet(start, {}));
    };
    ComputerSuunto driver(std::move(device));
    if (marks) driver.setNewDivesOnly(*marks);
    std::string document;
    driver.get_all_dives(document);
    SuuntoRun run;
    for (const std::string& d : divesOf(document)) run.starts.push_back(startOf(d));
    run.status = driver.get_status();
    run.commands = static_cast<int>(played->writes.size());
    run.newest = driver.newestMark();
    return run;
}

TEST_F(Incremental, SuuntoStopsAtTheFirstDiveThatIsNotNewer) {
    struct Case {
        const char* name;
        std::string mark;
        std::vector<std::string> starts;
        int commands;  // dive requests sent
    };
    const std::vector<std::string> all = {"2010-07-31 16:34:00", "2010-07-31 09:34:00",
                                          "2010-07-30 14:34:00"};
    // Dives come newest first, and the driver stops after the first dive not newer than the mark
    // or after the empty packet. So no mark costs 3 dives plus the empty answer, 4 commands. A
    // mark at the oldest reads 3 dives and keeps 2, and one at or past the newest stops after 1.
    const Case cases[] = {
        {"no mark", "", all, 4},
        {"older than every dive", "2010-07-30 14:33:00", all, 4},
        {"the oldest", "2010-07-30 14:34:00", {all[0], all[1]}, 3},
        {"the middle one", "2010-07-31 09:34:00", {all[0]}, 2},
        {"between the first two", "2010-07-31 12:00:00", {all[0]}, 2},
        {"the newest", "2010-07-31 16:34:00", {}, 1},
        {"after the newest", "2011-01-01 00:00:00", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiveMarks marks = markAt(c.mark);
        const SuuntoRun run = suuntoDownload(&marks);
        EXPECT_EQ(run.starts, c.starts);
        EXPECT_EQ(run.commands, c.commands);
        const int n = static_cast<int>(c.starts.size());
        // With no new dive the first two status figures are -1 rather than 0.
        EXPECT_EQ(run.status, n ? ComputerStatus(n, n, 2, 100) : ComputerStatus(-1, -1, 2, 100));
        EXPECT_EQ(run.newest, n ? (DiveMark{all[0], ""}) : DiveMark());
    }
    const SuuntoRun whole = suuntoDownload(nullptr);
    EXPECT_EQ(whole.starts, all);
}

TEST_F(Incremental, SuuntoEmulatorWithItsDiveAsTheMarkHasNothingNew) {
    DeviceSuuntoEmu emu;
    ComputerSuunto first(std::make_unique<PlayDevice>(&emu));
    std::string document;
    first.get_all_dives(document);
    // The emulator holds one dive; its start becomes the mark handed to the second run.
    ASSERT_EQ(first.newestMark(), (DiveMark{"2010-07-31 14:34:00", ""}));

    DeviceSuuntoEmu again;
    ComputerSuunto second(std::make_unique<PlayDevice>(&again));
    second.setNewDivesOnly({{"", first.newestMark()}});
    std::string nothing;
    second.get_all_dives(nothing);
    EXPECT_TRUE(divesOf(nothing).empty());
    // A fresh emulator with the same dive yields nothing new: a -1 status, the mark echoed by
    // sinceMark and no newest mark.
    EXPECT_EQ(second.get_status(), ComputerStatus(-1, -1, 2, 100));
    EXPECT_EQ(second.sinceMark(), first.newestMark());
    EXPECT_TRUE(second.newestMark().empty());
}

}  // namespace
