// Incremental downloads through the bridge: the mark's fingerprint is handed to
// the library, which ends the enumeration at that dive; the computer's serial
// number chooses its own mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"

using standin::Session;

namespace {

// Newest first, as the library hands them.
const char kDives[] =
    "dive 03 A3\ndatetime 2024 5 3 10 0 0\nsample time 0\nsample depth 0\n"
    "dive 02 A2\ndatetime 2024 5 2 10 0 0\nsample time 0\nsample depth 0\n"
    "dive 01 A1\ndatetime 2024 5 1 10 0 0\nsample time 0\nsample depth 0\n";

// Collects, in document order, the text between every "<fingerprint>" and the next '<'. For
// example, "<fingerprint>A3</fingerprint>" yields "A3". The search resumes at at + 1, so each
// opening tag is found once and the loop ends when find returns npos.
std::vector<std::string> fingerprintsOf(const std::string& document) {
    std::vector<std::string> out;
    const std::string open = "<fingerprint>";
    for (std::size_t at = document.find(open); at != std::string::npos; at = document.find(open, at + 1))
        out.push_back(
            document.substr(at + open.size(), document.find('<', at + open.size()) - at - open.size()));
    return out;
}

// One scenario row, checked against a single three-dive download. The first four fields set up the
// session and the computer; the rest are what the computer and the trace must show afterwards.
struct Case {
    const char* name;
    const char* devinfo;  // an event line, or "" when the computer reports no serial number
    const char* extra;    // more scenario statements
    bool newOnly;
    // Marks handed to setNewDivesOnly, each paired with the serial number it belongs to. An empty
    // serial pairs a mark with computers that report none.
    DiveMarks marks;
    std::vector<std::string> fingerprints;
    // The mark the computer settles on for this download, read back through sinceMark.
    DiveMark since;
    // The serial number the computer reports having used to pick its mark, read back through
    // markSerial.
    std::string serial;
    const char* handedOver;  // the stand-in's last set_fingerprint line, "" for none
    bool libraryStopped;     // the library ended the enumeration at the mark
};

// kAtA3 and kNewest hold equal values. kNewest is what newestMark must give whenever at least one
// dive is written, because A3 is the first dive the library hands over.
const DiveMark kAtA2{"2024-05-02 10:00:00", "A2"};
const DiveMark kAtA3{"2024-05-03 10:00:00", "A3"};
const DiveMark kAtA1{"2024-05-01 10:00:00", "A1"};
const DiveMark kNewest{"2024-05-03 10:00:00", "A3"};

class LibdcIncremental : public ::testing::TestWithParam<std::string> {};

// Every row plays the same three dives and checks the fingerprints written, the dive count, the
// chosen mark and serial, the newest mark, the fingerprint handed to the library and whether the
// library itself stopped.
TEST_P(LibdcIncremental, DownloadsExactlyTheDivesAfterTheMark) {
    const std::vector<std::string> all = {"A3", "A2", "A1"};
    // Notable rows: an unknown mark "FF" is still handed over, but the library never meets it, so
    // all three dives come. A serial-less mark on a computer reporting 4242 is withdrawn with
    // "set_fingerprint -". Another computer's mark is never handed over. When set_fingerprint
    // fails with -1, the bridge stops at A2 by itself and no fingerprint_stop is traced.
    const Case cases[] = {
        {"whole download", "", "", false, {{"", kAtA2}}, all, {}, "", "", false},
        {"no mark yet", "", "", true, {}, all, {}, "", "", false},
        {"mark at the middle dive",
         "",
         "",
         true,
         {{"", kAtA2}},
         {"A3"},
         kAtA2,
         "",
         "set_fingerprint A2",
         true},
        {"mark at the oldest",
         "",
         "",
         true,
         {{"", kAtA1}},
         {"A3", "A2"},
         kAtA1,
         "",
         "set_fingerprint A1",
         true},
        {"mark at the newest", "", "", true, {{"", kAtA3}}, {}, kAtA3, "", "set_fingerprint A3", true},
        {"mark of a dive no longer kept",
         "",
         "",
         true,
         {{"", DiveMark{"2020-01-01 00:00:00", "FF"}}},
         all,
         DiveMark{"2020-01-01 00:00:00", "FF"},
         "",
         "set_fingerprint FF",
         false},
        {"the serial number's own mark",
         "event devinfo 10 33 4242\n",
         "",
         true,
         {{"4242", kAtA2}},
         {"A3"},
         kAtA2,
         "4242",
         "set_fingerprint A2",
         true},
        {"a mark without serial is not this computer's",
         "event devinfo 10 33 4242\n",
         "",
         true,
         {{"", kAtA2}},
         all,
         {},
         "4242",
         "set_fingerprint -",
         false},
        {"another computer's mark",
         "event devinfo 10 33 4242\n",
         "",
         true,
         {{"77", kAtA3}},
         all,
         {},
         "4242",
         "",
         false},
        {"serial mark replaces the first one handed over",
         "event devinfo 10 33 4242\n",
         "",
         true,
         {{"", kAtA3}, {"4242", kAtA1}},
         {"A3", "A2"},
         kAtA1,
         "4242",
         "set_fingerprint A1",
         true},
        {"library without fingerprints: the bridge stops by itself",
         "",
         "status dc_device_set_fingerprint -1\n",
         true,
         {{"", kAtA2}},
         {"A3"},
         kAtA2,
         "",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario is assembled in this order: descriptor, extra status lines, devinfo event,
        // then the dives. The serial number is therefore reported before any dive is enumerated.
        Session session(GetParam(), std::string("descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n") + c.extra +
                                        c.devinfo + kDives);
        ComputerLibdc computer("LDC Suunto Vyper", "");
        // Without setNewDivesOnly no mark is used at all: the "whole download" row carries a mark
        // at A2 and still gets all three dives, with an empty sinceMark.
        if (c.newOnly) computer.setNewDivesOnly(c.marks);
        std::string document;
        ASSERT_EQ(computer.get_all_dives(document), 0);
        EXPECT_EQ(fingerprintsOf(document), c.fingerprints);
        const int n = static_cast<int>(c.fingerprints.size());
        // current_dive equals the number of dives written, or -1 when none were. For example,
        // "mark at the newest" writes nothing and so expects -1.
        EXPECT_EQ(computer.get_status().current_dive, n ? n : -1);
        EXPECT_EQ(computer.get_status().state, 2);
        EXPECT_EQ(computer.sinceMark(), c.since);
        EXPECT_EQ(computer.markSerial(), c.serial);
        // The newest mark is the first dive written, A3, or an empty DiveMark when the download
        // wrote no dive.
        EXPECT_EQ(computer.newestMark(), n ? kNewest : DiveMark());
        std::string handed;
        // Only the last set_fingerprint line is kept. When a serial's own mark replaces a first
        // handover, the replacement is the line that is compared.
        for (const std::string& line : session.trace())
            if (line.rfind("set_fingerprint", 0) == 0) handed = line;
        EXPECT_EQ(handed, c.handedOver);
        // fingerprint_stop is traced only when the library met the handed fingerprint and ended
        // the enumeration there.
        EXPECT_EQ(session.traced("fingerprint_stop"), c.libraryStopped ? 1 : 0);
        EXPECT_EQ(session.traced("device_close"), 1);
    }
}

// A dive whose date the library cannot tell still gives a mark: its fingerprint.
TEST_P(LibdcIncremental, MarkWithoutDateIsTheFingerprint) {
    // Dive B9 has no datetime line, so the library cannot give its date.
    Session session(GetParam(), "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\ndive 09 B9\nsample time 0\n");
    ComputerLibdc computer("LDC Suunto Vyper", "");
    computer.setNewDivesOnly({});
    std::string document;
    computer.get_all_dives(document);
    // The resulting mark has an empty date and keeps the fingerprint B9 alone.
    EXPECT_EQ(computer.newestMark(), (DiveMark{"", "B9"}));
}

// Every case runs against each generation. The name function turns "0.8" into "V08", because
// parameter names may not contain a dot.
INSTANTIATE_TEST_SUITE_P(Generations, LibdcIncremental, ::testing::Values("0.6", "0.8", "0.9"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return "V" + info.param.substr(0, 1) + info.param.substr(2);
                         });

}  // namespace
