// The Suunto driver: through the emulator (also behind a recording serial port),
// the profile parser, and failures played by a device.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakePort.h"
#include "PlayDevice.h"
#include "computers/ComputerSuunto.h"
#include "computers/DeviceSuunto.h"
#include "computers/DeviceSuuntoEmu.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "support/TestPaths.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole golden file in binary mode, so line endings are compared byte for byte; if the
// file cannot be opened, the result is an empty string and the comparison fails instead of
// crashing.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(SV_DRIVER_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the text after the first open up to the next close, e.g. "<A>x</A>" gives a=0, b=4 and
// substr(3, 1) = "x". A missing open returns a marker that shows up in the failed expectation; a
// missing close leaves b at npos, so the rest of the text is taken.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return "(missing " + open + ")";
    const std::size_t b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

// The search restarts one character past each hit, so overlapping matches are counted: "aaa" holds
// "aa" twice.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Suffix match, so anything a logged line carries before the message is ignored; the size check
// keeps compare from being given a position past the start of a shorter line.
bool loggedEnding(const std::string& message) {
    for (const std::string& line : Logger::lines())
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    return false;
}

// One answer packet: start, length, data, checksum (the exclusive or of them).
// Built byte by byte: GCC 12 at -O3 mistakes an insert after an initializer
// list for an overflow (-Warray-bounds).
Bytes packet(unsigned char start, const Bytes& data, int length = -1) {
    // The checksum covers the start and length bytes as well as the data: packet(0x08, {}) gives
    // 08 00 08, the empty answer used further down. Passing length lets a test claim a length that
    // disagrees with the data.
    Bytes out;
    out.reserve(data.size() + 3);
    out.push_back(start);
    // The length is truncated to one byte, so lengths above 255 wrap.
    out.push_back(static_cast<unsigned char>(length < 0 ? data.size() : static_cast<std::size_t>(length)));
    for (const unsigned char b : data) out.push_back(b);
    unsigned char crc = 0;
    for (unsigned char b : out) crc ^= b;
    out.push_back(crc);
    return out;
}

// A profile in received order: temperatures at 2 and 3, the end marker, the
// samples given last-first, then the 14 header bytes from E-13 up to E.
Bytes profile(const Bytes& samplesBackwards, const Bytes& header) {
    Bytes p;
    p.reserve(5 + samplesBackwards.size() + header.size());
    // 0x17 and 0x14 are 23 and 20, the water temperatures the header tests expect; 0x80 is the end
    // marker the parser searches for.
    for (const unsigned char b : {0x00, 0x00, 0x17, 0x14, 0x80}) p.push_back(b);
    for (const unsigned char b : samplesBackwards) p.push_back(b);
    for (const unsigned char b : header) p.push_back(b);
    return p;
}

// minute, hour, day, month, year, air, -, O2, pressure, altitude, interval, -, hours, minutes
const Bytes kHeader = {0x22, 0x0E, 0x1F, 0x07, 0x0A, 0x1C, 0x0F, 0x00, 0x00, 0x03, 0x14, 0x09, 0x03, 0x29};

// SetUp empties the log and lowers its level to DEBUG, so loggedEnding sees only this test's
// messages, debug lines included.
class Suunto : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        Logger::setLogLevel("DEBUG");
    }
    // A driver on a device that plays bytes; play() before the download.
    std::unique_ptr<ComputerSuunto> played() {
        // The raw pointer is kept before ownership moves into the driver; it stays valid only
        // while the returned driver lives.
        auto d = std::make_unique<PlayDevice>();
        device = d.get();
        return std::make_unique<ComputerSuunto>(std::move(d));
    }
    // Non-owning; set by played() or directly by a test that builds its own driver.
    PlayDevice* device = nullptr;
};

TEST_F(Suunto, SupportListAndFreshStatus) {
    // support() returns a pointer, and both calls give the same one, so the list is built once and
    // shared.
    EXPECT_EQ(ComputerSuunto::support(), ComputerSuunto::support());
    const auto& list = *ComputerSuunto::support();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label(), "Suunto Vyper (Sorvane internal driver)");
    EXPECT_EQ(list[0].driver, "SUUNTO");
    EXPECT_EQ(list[0].ports,
              (std::vector<std::string>{"Suunto USB Serial Port", "Prolific USB-to-Serial Comm Port"}));
    EXPECT_EQ(list[1].label(), "Suunto Emulator");
    EXPECT_EQ(list[1].driver, "SUUNTO EMU");
    EXPECT_EQ(list[1].ports, (std::vector<std::string>{"NO PORT NEEDED"}));

    // With an empty port name the driver is the emulator, and the creation log line ends with that
    // empty name.
    ComputerSuunto emulator("");
    EXPECT_EQ(emulator.get_status(), ComputerStatus(-1, -1, 0, 0));
    EXPECT_TRUE(loggedEnding("Creating Suunto device on "));
}

// The default emulator really waits the 800 ms before each of its two commands.
TEST_F(Suunto, EmulatorDownloadMatchesTheReviewedDocument) {
    // The empty port name selects the emulator, so the elapsed time must be at least 2 × 800 ms.
    ComputerSuunto c("");
    std::string document;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.get_all_dives(document), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1600));
    EXPECT_EQ(c.get_status(), ComputerStatus(1, 1, 2, 100));
    EXPECT_EQ(document, golden("suunto_emulator.xml"));
    // Each command ends with the exclusive or of its first two bytes: 08 ^ A5 = AD and 09 ^ A5 =
    // AC.
    EXPECT_TRUE(loggedEnding("Sending command to Suunto :  08 A5 AD"));
    EXPECT_TRUE(loggedEnding("Sending command to Suunto :  09 A5 AC"));
    EXPECT_TRUE(loggedEnding("Found 1 dives"));
    EXPECT_TRUE(loggedEnding("device closed"));
}

TEST_F(Suunto, TheEmulatorsDiveHasTheKnownValues) {
    DeviceSuuntoEmu emu;
    // The PlayDevice answers each write from the emulator instead of from played bytes.
    ComputerSuunto driver(std::make_unique<PlayDevice>(&emu));
    std::string doc;
    ASSERT_EQ(driver.get_all_dives(doc), 0);
    EXPECT_EQ(between(doc, "<DATE>", "</DATE>"), "2010-07-31");
    EXPECT_EQ(between(doc, "<TIME>", "</TIME>"), "14:34:00");
    // The document gives minutes: 3960 s of samples / 60 = 66.
    EXPECT_EQ(between(doc, "<DURATION>", "</DURATION>"), "66");
    EXPECT_EQ(between(doc, "<TEMPERATURE>", "</TEMPERATURE>"), "20.000000");
    EXPECT_EQ(between(doc, "<ALTITUDE>", "</ALTITUDE>"), "3");
    // 3 hours 41 minutes from the header: 3 × 3600 + 41 × 60 = 13260 seconds.
    EXPECT_EQ(between(doc, "<SURFACEINTERVAL>", "</SURFACEINTERVAL>"), "13260");
    EXPECT_EQ(between(doc, "<O2>", "</O2>"), "0.210000");
    EXPECT_EQ(between(doc, "<N2>", "</N2>"), "0.790000");
    EXPECT_EQ(between(doc, "<PRESSTART>", "</PRESSTART>"), "0.000000");
    EXPECT_EQ(between(doc, "<PRESEND>", "</PRESEND>"), "0.000000");
    EXPECT_EQ(between(doc, "<TEMPEND>", "</TEMPEND>"), "23.000000");
    EXPECT_EQ(between(doc, "<TEMPAIR>", "</TEMPAIR>"), "28.000000");
    const std::string samples = between(doc, "<SAMPLES>", "</SAMPLES>");
    // The first sample is 11 ft after one 20 s interval: 11 × 0.3048 = 3.3528 m.
    EXPECT_EQ(samples.rfind("<t>0.000000</t><d>0.000000</d><t>20.000000</t><d>3.352800</d>", 0), 0u);
    EXPECT_EQ(occurrences(samples, "<t>"), 199);  // the first item and 198 depth samples
    // Samples are 20 s apart, so the 198th depth sample is at 198 × 20 = 3960 s and none is at
    // 3980.
    EXPECT_NE(samples.find("<t>3960.000000</t>"), std::string::npos);
    EXPECT_EQ(samples.find("<t>3980.000000</t>"), std::string::npos);
    const std::size_t ascent = samples.find("<ALARM>ASCENT</ALARM>");
    const std::size_t deco = samples.find("<ALARM>DECO</ALARM>");
    const std::size_t surface = samples.find("<ALARM>SURFACE</ALARM>");
    EXPECT_LT(ascent, deco);
    EXPECT_LT(deco, surface);
    EXPECT_EQ(occurrences(samples, "<ALARM>"), 3);
    // Only the closing tag of the SURFACE alarm follows it, so that alarm ends the samples.
    EXPECT_EQ(samples.size() - surface, std::string("<ALARM>SURFACE</ALARM>").size());
}

TEST_F(Suunto, EmulatorBehindARealDeviceSendsBothCommandsWithTheirWaits) {
    PortScript port;
    DeviceSuuntoEmu emu;
    port.answerWith(emu);
    // The real serial driver runs on the scripted port, and its sleeps go to the script instead of
    // the clock, so this test does not wait.
    ComputerSuunto c(std::make_unique<DeviceSuunto>("/dev/ttyUSB0", port.factory(), port.sleeper()));
    EXPECT_EQ(c.get_status(), ComputerStatus(-1, -1, 0, 0));
    std::string doc;
    // The emulator's 220-byte dive comes in packets of at most 32 data bytes: 6 × 32 + 28 makes 7
    // packets, each adding 3 framing bytes, so 220 + 21 = 241 bytes are read.
    ASSERT_EQ(c.get_all_dives(doc), 0);
    EXPECT_EQ(doc, golden("suunto_emulator.xml"));
    EXPECT_EQ(c.get_status(), ComputerStatus(1, 1, 2, 100));
    EXPECT_EQ(
        only(port.events, {"sleep", "write", "rts", "close"}),
        (std::vector<std::string>{"rts 0", "sleep 100",                                        // open
                                  "sleep 800", "rts 1", "write 08A5AD", "sleep 200", "rts 0",  // first dive
                                  "sleep 800", "rts 1", "write 09A5AC", "sleep 200", "rts 0",  // next dive
                                  "close"}));
    // One byte per read, one dump record per byte: 241 bytes of the dive, then 09 00 09.
    EXPECT_EQ(port.count("read 1"), 244);
    // Zero open ports after the download, so the driver closed the port it opened.
    EXPECT_EQ(port.opened, 0);
}

// One profile-parser case: the sample bytes, the header bytes and the samples text the parser must
// produce.
struct ParseCase {
    const char* name;
    Bytes samples;  // last-first
    Bytes header;
    const char* expected;  // the samples text
};

TEST_F(Suunto, ProfileBytesBecomeSamplesEventsAndSwitches) {
    // Samples are listed last-first, so {0xFE, 0x0B} is read as +11 ft (3.3528 m) and then -2 ft
    // to 9 ft (2.7432 m), 20 s apart from the 0x14 interval. A 0x87 switch takes the next byte,
    // 0x20 = 32, as its value. The ten event bytes give seven alarms, and the other three add
    // nothing.
    const ParseCase cases[] = {
        {"depth change up and down",
         {0xFE, 0x0B},
         kHeader,
         "<t>0.000000</t><d>0.000000</d><t>20.000000</t><d>3.352800</d><t>40.000000</t><d>2.743200</d>"},
        {"gas switch consumes its value",
         {0x20, 0x87},
         kHeader,
         "<t>0.000000</t><d>0.000000</d><SWITCH>32.000000</SWITCH>"},
        {"events and ignored bytes",
         {0x81, 0x86, 0x82, 0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x7A, 0x79},
         kHeader,
         "<t>0.000000</t><d>0.000000</d><ALARM>ASCENT</ALARM><ALARM>ERROR</ALARM><ALARM>BOOKMARK</ALARM>"
         "<ALARM>SURFACE</ALARM><ALARM>DECO</ALARM><ALARM>ERROR</ALARM><ALARM>ERROR</ALARM>"},
        {"no samples", {}, kHeader, "<t>0.000000</t><d>0.000000</d>"},
    };
    for (const ParseCase& c : cases) {
        // Each case gets a new driver, so nothing carries over from one parse to the next.
        ComputerSuunto driver(std::make_unique<PlayDevice>());
        Bytes p = profile(c.samples, c.header);
        DiveData d;
        driver.parse_dive(p.data(), static_cast<int>(p.size()), MODEL_4, d);
        EXPECT_EQ(d.samples, c.expected) << c.name;
    }
}

// The expected years show the century is chosen between 89 and 90. An O2 byte of 0 gives 21 %. The
// start pressure is the byte doubled: 100 gives 200 and 1 gives 2.
TEST_F(Suunto, HeaderFieldsOfAProfile) {
    struct Case {
        unsigned char year, o2, pressure;
        const char* date;
        double o2Percent, pressureStart;
    };
    const Case cases[] = {
        {89, 0, 100, "2089-07-31", 21, 200},
        {90, 32, 0, "1990-07-31", 32, 0},
        {10, 21, 1, "2010-07-31", 21, 2},
    };
    for (const Case& c : cases) {
        Bytes header = kHeader;
        header[4] = c.year;
        header[7] = c.o2;
        header[8] = c.pressure;
        Bytes p = profile({0xFE, 0x0B}, header);
        DiveData d;
        ComputerSuunto driver(std::make_unique<PlayDevice>());
        driver.parse_dive(p.data(), static_cast<int>(p.size()), MODEL_4, d);
        EXPECT_EQ(d.date, c.date);
        EXPECT_EQ(d.time, "14:34:00");
        EXPECT_EQ(d.o2_percent, c.o2Percent);
        EXPECT_EQ(d.pressure_start, c.pressureStart);
        EXPECT_EQ(d.temperature, 20);
        EXPECT_EQ(d.temperature_end, 23);
        EXPECT_EQ(d.temperature_air, 28);
        EXPECT_EQ(d.altitude, 3);
        EXPECT_EQ(d.surface_hours, 3);
        EXPECT_EQ(d.surface_minutes, 41);
        // Two samples at 20 s each make 40 s, and the deepest point is the 11 ft step before the
        // rise to 9 ft.
        EXPECT_EQ(d.duration, 40);
        EXPECT_DOUBLE_EQ(d.max_depth, 11 * 0.3048);
    }
}

TEST_F(Suunto, TheEmulatorsProfileReachesItsMaximumDepth) {
    DeviceSuuntoEmu emu;
    ComputerSuunto driver(std::make_unique<PlayDevice>(&emu));
    // get_dive fills the buffer with the profile bytes of the dive answered to command 0x08 and
    // returns their count.
    Bytes buffer(ComputerSuunto::DIVE_CAPACITY);
    const int n = driver.get_dive(0x08, buffer.data(), ComputerSuunto::DIVE_CAPACITY);
    ASSERT_EQ(n, 220);
    DiveData d;
    driver.parse_dive(buffer.data(), n, MODEL_4, d);
    // 94 ft × 0.3048 = 28.6512 m, the deepest point of the emulator's profile.
    EXPECT_NEAR(d.max_depth, 28.6512, 1e-9);
    EXPECT_EQ(d.duration, 3960);
}

TEST_F(Suunto, ModelOneHasNoDateHeader) {
    // Temperature at E-1, samples from E-2 down; 7A is a depth change there.
    Bytes p = {0x00, 0x80, 0x7D, 0x7A, 0x05, 0x13, 0x00};
    DiveData d;
    // A model 1 profile has no date, so the parser must leave the caller's date as it was.
    d.date = "kept";
    ComputerSuunto driver(std::make_unique<PlayDevice>());
    driver.parse_dive(p.data(), static_cast<int>(p.size()), MODEL_1, d);
    EXPECT_EQ(d.temperature, 19);
    EXPECT_EQ(d.temperature_end, 19);
    EXPECT_EQ(d.date, "kept");
    EXPECT_EQ(d.samples,
              "<t>0.000000</t><d>0.000000</d><t>1.000000</t><d>1.524000</d><t>2.000000</t><d>38.709600</d>"
              "<ALARM>SURFACE</ALARM>");
}

// Bytes from a cable never make the parser read outside them.
TEST_F(Suunto, ProfilesWithoutRoomOrEndMarkerAreRejected) {
    struct Case {
        const char* name;
        Bytes bytes;
        ComputerModel model;
        const char* message;
    };
    // Overwriting the 0x80 at index 4 leaves 5 + 1 + 14 = 20 bytes with no end marker.
    const Bytes noMarker = [] {
        Bytes p = profile({0x01}, kHeader);
        p[4] = 0x01;
        return p;
    }();
    // A gas switch as the first byte would take its value from before the buffer, so the parser
    // must reject it without reading there.
    const Bytes switchAtTheBottom = [] {
        Bytes p(kHeader);
        p.insert(p.begin(), 0x87);
        return p;
    }();
    // Model 4 needs at least the 14 header bytes, since 13 is too short and 14 reaches the marker
    // search. Model 1 accepts 3 bytes but not 1.
    const Case cases[] = {
        {"empty", {}, MODEL_4, "Dive profile too short (0 bytes)"},
        {"13 bytes", Bytes(13, 0x01), MODEL_4, "Dive profile too short (13 bytes)"},
        {"header only", kHeader, MODEL_4, "End of dive profile not found in 14 bytes"},
        {"no end marker", noMarker, MODEL_4, "End of dive profile not found in 20 bytes"},
        {"switch without value", switchAtTheBottom, MODEL_4, "End of dive profile not found in 15 bytes"},
        {"model 1, one byte", {0x80}, MODEL_1, "Dive profile too short (1 bytes)"},
        {"model 1, no marker", {0x01, 0x02, 0x03}, MODEL_1, "End of dive profile not found in 3 bytes"},
    };
    for (const Case& c : cases) {
        ComputerSuunto driver(std::make_unique<PlayDevice>());
        // Copied to a buffer of exactly that size so the sanitizers see any overrun.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        DiveData d;
        try {
            driver.parse_dive(exact.get(), static_cast<int>(c.bytes.size()), c.model, d);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const SVException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

// Failures during a download: the message, the emptied document, state 1, the
// device closed.
TEST_F(Suunto, BrokenAnswersEndTheDownloadWithTheBytesReceived) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* message;
    };
    // A correctly framed packet, so only the parser can reject its 10 data bytes.
    Bytes shortProfile = packet(0x08, Bytes(10, 0x01));
    // The bad checksum should be 08 ^ 02 ^ 01 ^ 02 = 09, not FF. Length 33 is one more than the 32
    // data bytes a packet may carry.
    const Case cases[] = {
        {"wrong start byte", {0x07, 0x00, 0x07}, "Illegal start of packet. --- Read data :  07"},
        {"length 33", {0x08, 0x21, 0x00}, "Illegal packet length. --- Read data :  08 21"},
        {"no length", {0x08}, "Illegal packet length. --- Read data :  08"},
        {"bad checksum",
         {0x08, 0x02, 0x01, 0x02, 0xFF},
         "CRC check failure. --- Read data :  08 02 01 02 FF"},
        {"data cut short", {0x08, 0x05, 0x01}, "Unexpected end of packet --- Read data :  08 05 01"},
        {"checksum missing", {0x08, 0x01, 0x01}, "Unexpected end of packet --- Read data :  08 01 01"},
        {"profile too short", shortProfile, "Dive profile too short (10 bytes)"},
    };
    for (const Case& c : cases) {
        // The log is emptied per case so loggedEnding cannot match a message left by an earlier
        // case.
        Logger::clear();
        auto driver = played();
        device->play(c.answer);
        // The preset text shows that a failed download leaves the caller's document exactly as it
        // was.
        std::string document = "kept:";
        try {
            driver->get_all_dives(document);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const SVException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(document, "kept:") << c.name;
        EXPECT_EQ(driver->get_status(), ComputerStatus(-1, -1, 1, 0)) << c.name;
        // The device is closed exactly once even when the download throws.
        EXPECT_EQ(device->closes, 1) << c.name;
        EXPECT_TRUE(loggedEnding(std::string("Caught Exception while downloading dive : ") + c.message))
            << c.name;
    }
}

TEST_F(Suunto, AFailureAfterAGoodDiveStillEmptiesTheDocument) {
    DeviceSuuntoEmu emu;
    auto d = std::make_unique<PlayDevice>(&emu);
    PlayDevice* dev = d.get();
    ComputerSuunto driver(std::move(d));
    // Once the next-dive command 0x09 is written, the emulator's queued answer is dropped and a
    // packet claiming 32 data bytes but carrying none is played, so the second read fails.
    dev->onWrite = [](PlayDevice& p, const Bytes& w) {
        if (w[0] == 0x09) {
            p.input.clear();
            p.play(Bytes{0x09, 0x20, 0x00});
        }
    };
    std::string document;
    EXPECT_THROW(driver.get_all_dives(document), SVException);
    EXPECT_EQ(document, "");
    // The first dive's bytes are a share of the profile memory read.
    EXPECT_EQ(driver.get_status(), ComputerStatus(1, -1, 1, 2));
}

// Nothing at all came back for the first request: no computer there, or not
// in its transfer mode. A failed download, never a computer without dives.
TEST_F(Suunto, NoAnswerAtAllToTheFirstRequestFailsTheDownload) {
    auto d = std::make_unique<PlayDevice>();
    device = d.get();
    // The port name is passed here so that it appears in the error message.
    ComputerSuunto driver(std::move(d), "/dev/ttyUSB3");
    std::string document = "<earlier/>";
    try {
        driver.get_all_dives(document);
        ADD_FAILURE() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(
            e.what(),
            "No answer from the dive computer on /dev/ttyUSB3: is it connected and in its transfer mode?");
    }
    EXPECT_EQ(document, "<earlier/>");
    EXPECT_NE(driver.get_status().state, 2);
    EXPECT_TRUE(driver.newestMark().empty());
    // Only the first request was written and only its 800 ms wait taken, so a silent computer is
    // not asked again.
    ASSERT_EQ(device->writes.size(), 1u);
    EXPECT_EQ(device->writes[0], (Bytes{0x08, 0xA5, 0xAD}));
    EXPECT_EQ(device->sleeps, (std::vector<int>{800}));
}

// An empty packet is an answer: the computer holds no dive.
TEST_F(Suunto, AnEmptyAnswerToTheFirstRequestIsAComputerWithoutDives) {
    auto driver = played();
    // 08 00 08 is a well-framed packet with no data: 08 ^ 00 = 08.
    device->play(Bytes{0x08, 0x00, 0x08});
    std::string document;
    EXPECT_EQ(driver->get_all_dives(document), 0);
    // The document holds the start and end markers with no dive between them.
    EXPECT_EQ(document, std::string(DiveDocument::SUUNTO_START) + DiveDocument::END);
    EXPECT_EQ(driver->get_status(), ComputerStatus(-1, -1, 2, 100));
    EXPECT_TRUE(loggedEnding("End of data or timeout"));
}

TEST_F(Suunto, AnEmptyFirstPacketMeansNoDive) {
    auto driver = played();
    device->play(Bytes{0x09, 0x00, 0x09});
    Bytes buffer(16);
    // An empty packet makes get_dive return 0 bytes without throwing.
    EXPECT_EQ(driver->get_dive(0x09, buffer.data(), 16), 0);
    EXPECT_TRUE(loggedEnding("Data read :  09 00 09"));
}

TEST_F(Suunto, ADiveLongerThanTheBufferEndsWithACrcFailure) {
    auto driver = played();
    Bytes data(32);
    // The data bytes run from 0x40 to 0x5F, so the bytes in the error message can be traced to
    // their place in the packet.
    for (int i = 0; i < 32; ++i) data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x40 + i);
    device->play(packet(0x08, data));
    device->play(packet(0x08, data));
    Bytes buffer(40);
    try {
        driver->get_dive(0x08, buffer.data(), 40);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        // Eight bytes of the second packet fit; the ninth is taken for its checksum.
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("CRC check failure. --- Read data : ", 0), 0u) << what;
        // The prefix has 7 spaces, and each byte printed adds one: the whole first packet (2 + 32
        // + 1) plus the second packet's start, length, eight data bytes and the byte taken as its
        // checksum.
        EXPECT_EQ(occurrences(what, " "), 7 + (2 + 32 + 1) + (2 + 8 + 1));
        // 46 and 47 are the last data bytes that fit in the 40-byte buffer; 48 is the byte read as
        // the checksum.
        EXPECT_EQ(what.substr(what.size() - 9), " 46 47 48") << what;
    }
}

TEST_F(Suunto, ModelQueryThroughTheEmulator) {
    DeviceSuuntoEmu emu;
    auto d = std::make_unique<PlayDevice>(&emu);
    PlayDevice* dev = d.get();
    ComputerSuunto driver(std::move(d));
    EXPECT_EQ(driver._get_model(), MODEL_4);
    ASSERT_EQ(dev->writes.size(), 1u);
    // The request's last byte is 05 ^ 00 ^ 24 ^ 01 = 20. There is one write but two 800 ms waits.
    EXPECT_EQ(dev->writes[0], (Bytes{0x05, 0x00, 0x24, 0x01, 0x20}));
    EXPECT_EQ(dev->sleeps, (std::vector<int>{800, 800}));
    EXPECT_TRUE(loggedEnding("Model digits : 10 0"));
    // The emulator answers model byte 0x0A = 10, which maps to MODEL_4.
    EXPECT_TRUE(loggedEnding("Data read correctly -- Data read : 05 00 24 01 0A 2A"));
}

TEST_F(Suunto, ModelBytesMapToModels) {
    // Each byte maps to a model in one request; the answer's checksum is built the same way as the
    // request's.
    const std::pair<unsigned char, int> simple[] = {{3, 6}, {4, 7}, {10, 4}, {11, 5}, {12, 3}, {13, 0}};
    for (const auto& m : simple) {
        auto driver = played();
        const unsigned char crc = 0x05 ^ 0x00 ^ 0x24 ^ 0x01 ^ m.first;
        device->play(Bytes{0x05, 0x00, 0x24, 0x01, m.first, crc});
        EXPECT_EQ(driver->_get_model(), m.second) << int(m.first);
    }
    // Model byte 40 is not in the first table, so the driver sends a 0x16 request, and the second
    // data byte of its answer decides the model. The hook answers by the command byte at index 2;
    // 0x00 is left out of the exclusive or because it changes nothing.
    const std::pair<unsigned char, int> second[] = {{1, 1}, {2, 2}, {3, 0}};
    for (const auto& m : second) {
        auto driver = played();
        device->onWrite = [&m](PlayDevice& p, const Bytes& w) {
            if (w[2] == 0x24) p.play(Bytes{0x05, 0x00, 0x24, 0x01, 40, 0x05 ^ 0x24 ^ 0x01 ^ 40});
            if (w[2] == 0x16)
                p.play(Bytes{0x05, 0x00, 0x16, 0x02, 0x01, m.first,
                             static_cast<unsigned char>(0x05 ^ 0x16 ^ 0x02 ^ 0x01 ^ m.first)});
        };
        EXPECT_EQ(driver->_get_model(), m.second) << int(m.first);
    }
}

TEST_F(Suunto, ModelQueryFailures) {
    {
        auto driver = played();
        // The correct checksum would be 05 ^ 00 ^ 24 ^ 01 ^ 0A = 2A, not 00.
        device->play(Bytes{0x05, 0x00, 0x24, 0x01, 0x0A, 0x00});
        char buffer[2] = {0, 0};
        try {
            driver->read(0x24, buffer, 1);
            ADD_FAILURE() << "no exception";
        } catch (const SVException& e) {
            EXPECT_STREQ(e.what(), "CRC Error while reading");
        }
        EXPECT_TRUE(loggedEnding("CRC Error -- Data read : 05 00 24 01 0A 00"));
    }
    {
        auto driver = played();
        device->play(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
        char buffer[2] = {0, 0};
        try {
            driver->read(0x24, buffer, 1);
            ADD_FAILURE() << "no exception";
        } catch (const SVException& e) {
            EXPECT_STREQ(e.what(), "Computer seems unconnected");
        }
        EXPECT_TRUE(
            loggedEnding("The interface appears to be present, but the dive computer is not responding."));
    }
    {
        // Another answer leaves the buffer as it was.
        auto driver = played();
        // This answer echoes command 0x16, not 0x24, so read returns without throwing and leaves
        // the buffer unchanged.
        device->play(Bytes{0x05, 0x00, 0x16, 0x01});
        char buffer[2] = {'a', 'b'};
        driver->read(0x24, buffer, 1);
        EXPECT_EQ(buffer[0], 'a');
    }
    {
        // No answer at all is not a successful read.
        auto driver = played();
        // Only two bytes arrive, so the answer has no command, length or data.
        device->play(Bytes{0x05, 0x00});
        char buffer[2] = {0, 0};
        try {
            driver->read(0x24, buffer, 1);
            ADD_FAILURE() << "no exception";
        } catch (const SVException& e) {
            EXPECT_STREQ(e.what(), "No answer from the Suunto interface -- Data read : 05 00");
        }
    }
}

TEST_F(Suunto, ChecksumIsTheExclusiveOr) {
    auto driver = played();
    unsigned char first[] = {0x08, 0xA5};
    unsigned char next[] = {0x09, 0xA5};
    unsigned char read[] = {0x05, 0x00, 0x24, 0x01};
    // 08 ^ A5 = AD, 09 ^ A5 = AC, and 05 ^ 00 ^ 24 ^ 01 = 20. A length of zero leaves the starting
    // value 0.
    EXPECT_EQ(driver->generate_crc(first, 2), 0xAD);
    EXPECT_EQ(driver->generate_crc(next, 2), 0xAC);
    EXPECT_EQ(driver->generate_crc(read, 4), 0x20);
    EXPECT_EQ(driver->generate_crc(read, 0), 0);
}

}  // namespace
