// The Mares M2 driver: through the emulator (also behind a recording serial
// port), over a memory image with faults, and the listing's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FakePort.h"
#include "PlayDevice.h"
#include "computers/ComputerMares.h"
#include "computers/DeviceMares.h"
#include "computers/DeviceMaresEmu.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "support/TestPaths.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a reviewed output file whole, in binary so line endings are compared exactly; a missing
// file gives an empty string and the comparison then fails.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(SV_DRIVER_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when any logged line ends with message, so the log's own prefixes before the text do not
// matter.
bool loggedEnding(const std::string& message) {
    for (const std::string& line : Logger::lines())
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    return false;
}

// Counts matches of what in text, restarting one character after each hit, so overlapping matches
// count too.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An M2 behind its cable, answering from an image of its memory, with faults
// on demand (by request number, from 0).
struct MaresMemory {
    // The image holds two hex characters per memory byte, so 90000 characters cover 45000 bytes.
    // Filling it with 'F' makes every slot's year read "FFFF", which is no dive, so only the slots
    // given a header count.
    std::string image = std::string(90000, 'F');
    // Each answer takes the next request number, so faults name requests in the order the driver
    // sends them.
    int requests = 0;
    std::set<int> badChecksum;
    std::set<int> silent;

    // Writes hex text at a byte address; the text is placed at character 2 × address.
    void put(int address, const std::string& text) {
        image.replace(2 * static_cast<std::size_t>(address), text.size(), text);
    }
    // A header for slot k: the year text, month, day, hour, minute and samples;
    // maximum depth 0x0128, temperature 0x10, pressure 0x0400.
    void header(int slot, const std::string& year, int month, int day, int samples) {
        // Year (4 characters), month and day (2 each), "0A1E00", samples (2) and "012810" make 22
        // characters. With 32 + 4 + 46 more that is 104 characters, the 52 bytes of one slot at
        // 0x100 + 52 × slot. The listing reads 0A and 1E as 10:30:00.
        char text[128];
        std::snprintf(text, sizeof text, "%s%02X%02X0A1E00%02X012810", year.c_str(), month, day, samples);
        std::string h = text;
        h += std::string(32, '0') + "0400" + std::string(46, '0');
        put(0x100 + 52 * slot, h);
    }
    void attach(PlayDevice& device) {
        device.onWrite = [this](PlayDevice& p, const Bytes& w) { answer(p, w); };
    }
    // Answers one request the way the cable does: the request echoed, then "<", the requested
    // bytes as hex text, a two-character checksum and ">". A silent request gets no reply at all.
    void answer(PlayDevice& p, const Bytes& w) {
        const std::string command(w.begin(), w.end());
        const int request = requests++;
        if (silent.count(request)) return;
        // The address's low byte is at characters 3–4 and its high byte at 5–6, so "<510001348E>"
        // asks for 0x0100, with 0x34 = 52 bytes given by characters 7–8.
        const int address = std::stoi(command.substr(5, 2) + command.substr(3, 2), nullptr, 16);
        const int count = std::stoi(command.substr(7, 2), nullptr, 16);
        const std::string data =
            image.substr(2 * static_cast<std::size_t>(address), 2 * static_cast<std::size_t>(count));
        // The checksum is the sum of the answered text's characters, keeping the low byte; a bad
        // checksum adds 1 to it.
        int sum = 0;
        for (char c : data) sum += static_cast<unsigned char>(c);
        if (badChecksum.count(request)) sum += 1;
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02X", sum & 0xFF);
        p.play(command + "<" + data + crc + ">");
    }
};

class Mares : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        Logger::setLogLevel("DEBUG");
    }
    // Puts a driver on a PlayDevice served from memory and keeps a pointer to that device, which
    // the driver then owns, so tests can read what was written.
    std::unique_ptr<ComputerMares> onMemory() {
        auto d = std::make_unique<PlayDevice>();
        device = d.get();
        memory.attach(*device);
        return std::make_unique<ComputerMares>(std::move(d));
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < device->writes.size(); ++i) out.push_back(device->writtenText(i));
        return out;
    }
    MaresMemory memory;
    PlayDevice* device = nullptr;
};

// support() hands back the same list each time, compared by pointer. A driver made from a text
// starts with no dives counted and logs where it is created.
TEST_F(Mares, SupportListAndFreshStatus) {
    EXPECT_EQ(ComputerMares::support(), ComputerMares::support());
    const auto& list = *ComputerMares::support();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label(), "Mares M2 (Sorvane internal driver)");
    EXPECT_EQ(list[0].driver, "MARES");
    EXPECT_EQ(list[0].ports, (std::vector<std::string>{"Silicon Labs CP210x USB to UART Bridge",
                                                       "CP210x USB to UART Bridge Controller"}));
    EXPECT_EQ(list[1].label(), "Mares M2 Emulator");
    EXPECT_EQ(list[1].driver, "MARES EMU");
    EXPECT_EQ(list[1].ports, (std::vector<std::string>{"NO PORT NEEDED"}));
    ComputerMares c("");
    EXPECT_EQ(c.get_status(), ComputerStatus(-1, -1, 0, 0));
    EXPECT_TRUE(loggedEnding("Creating Mares device on "));
}

// The built-in emulator gives 41 dives, and its document must equal the reviewed file byte for
// byte. The first dive starts right after MARES_START.
TEST_F(Mares, EmulatorDownloadMatchesTheReviewedDocument) {
    ComputerMares c("");
    std::string document;
    EXPECT_EQ(c.get_all_dives(document), 0);
    EXPECT_EQ(c.get_status(), ComputerStatus(41, 41, 2, 100));
    EXPECT_EQ(document, golden("mares_emulator.xml"));
    EXPECT_EQ(occurrences(document, "<DIVE>"), 41);
    EXPECT_TRUE(loggedEnding("Found 41 dives"));
    const std::string first =
        "<DIVE><DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>8</DURATION><TEMPERATURE>16</"
        "TEMPERATURE>"
        "<PROGRAM><PRESSTART>1024</PRESSTART></PROGRAM><SAMPLES><t>0</t><d>3.3</d><t>20</t><d>3.3</d>";
    EXPECT_EQ(document.find(first), std::string(DiveDocument::MARES_START).size());
    EXPECT_NE(document.find("<DATE>2010-06-29</DATE><TIME>14:14:00</TIME><DURATION>45</DURATION>"),
              std::string::npos);
}

// The emulator behind a PlayDevice shows the order of requests. All 50 header slots are read, and
// the samples of one dive are read right after its header, in 64-byte steps from 0xB30.
TEST_F(Mares, EmulatorRequestsHeadersThenSamplesAsNeeded) {
    DeviceMaresEmu emu;
    auto d = std::make_unique<PlayDevice>(&emu);
    device = d.get();
    ComputerMares c(std::move(d));
    std::string document;
    ASSERT_EQ(c.get_all_dives(document), 0);
    const auto sent = requests();
    // 50 header requests and 125 sample requests: 125 × 64 = 8000 = 0x1F40 bytes, which ends the
    // samples at 0xB30 + 0x1F40 = 0x2A70.
    ASSERT_EQ(sent.size(), 50u + 125u);
    EXPECT_EQ(sent[0], "<510001348E>");
    EXPECT_EQ(sent[1], "<51300B409F>");  // the first dive's samples
    int headers = 0, samples = 0, next = 0xB30;
    for (const std::string& r : sent) {
        const int address = std::stoi(r.substr(5, 2) + r.substr(3, 2), nullptr, 16);
        if (r.substr(7, 2) == "34") {
            EXPECT_EQ(address, 0x100 + 52 * headers++);
        } else {
            EXPECT_EQ(r.substr(7, 2), "40");
            EXPECT_EQ(address, next);
            next += 64;
            ++samples;
        }
    }
    EXPECT_EQ(headers, 50);
    EXPECT_EQ(samples, 125);
    EXPECT_EQ(next, 0x2A70);
    EXPECT_EQ(document, golden("mares_emulator.xml"));
}

// The real serial driver, over a scripted port answered by the emulator, must give the same
// document and status as the emulator alone.
TEST_F(Mares, EmulatorBehindARealDevice) {
    PortScript port;
    DeviceMaresEmu emu;
    port.answerWith(emu);
    ComputerMares c(std::make_unique<DeviceMares>("/dev/ttyUSB0", port.factory(), port.sleeper()));
    std::string document;
    ASSERT_EQ(c.get_all_dives(document), 0);
    EXPECT_EQ(document, golden("mares_emulator.xml"));
    EXPECT_EQ(c.get_status(), ComputerStatus(41, 41, 2, 100));
    // The first request as the port saw it.
    const std::vector<std::string> first(port.events.begin() + 6, port.events.begin() + 19);
    EXPECT_EQ(first, (std::vector<std::string>{"rts 1", "write 3C353130303031333438453E", "flush",
                                               "sleep 300", "rts 0", "timeouts 65535 2000", "read 13",
                                               "timeouts 65535 2000", "read 104", "timeouts 65535 2000",
                                               "read 2", "timeouts 65535 2000", "read 1"}));
    // 175 writes are the 50 header requests and 125 sample requests, the same count the emulator
    // test finds.
    EXPECT_EQ(port.count("write"), 175);
    EXPECT_EQ(port.count("close"), 0);  // the port stays open until the driver goes
}

// Nothing at all answered: a failed download that says where it asked.
TEST_F(Mares, ADeviceThatNeverAnswersIsTriedFiveTimesOnAFreshPort) {
    // The scripted port never answers, so each of the five attempts reads nothing. Each new
    // attempt closes the port and opens it again, which makes 5 opens and 4 closes.
    PortScript port;
    auto c = std::make_unique<ComputerMares>(
        std::make_unique<DeviceMares>("/dev/ttyUSB0", port.factory(), port.sleeper()));
    std::string document;
    try {
        c->get_all_dives(document);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(
            e.what(),
            "No answer from the dive computer on /dev/ttyUSB0: is it connected and in its transfer mode?");
    }
    // A failed download leaves no newest mark, no document text, and a status still at its start,
    // with no dive counted.
    EXPECT_TRUE(c->newestMark().empty());
    EXPECT_EQ(document, "");
    EXPECT_EQ(c->get_status(), ComputerStatus(0, -1, 1, 0));
    EXPECT_EQ(port.count("write"), 5);
    EXPECT_EQ(port.count("open"), 5);
    EXPECT_EQ(port.count("close"), 4);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(loggedEnding("Read attempt #" + std::to_string(i)));
    EXPECT_FALSE(loggedEnding("Read attempt #5"));
    // Between two attempts: the failed read, then the port closed and opened afresh.
    const auto events = only(port.events, {"read", "close", "open", "write"});
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
              (std::vector<std::string>{"open /dev/ttyUSB0", "write 3C353130303031333438453E", "read 13",
                                        "close", "open /dev/ttyUSB0", "write 3C353130303031333438453E"}));
    // The driver closes the last port when it is destroyed, which leaves none open.
    c.reset();
    EXPECT_EQ(port.opened, 0);
}

// A device that reports no answer without throwing: the same failure, not a
// computer whose every slot is empty.
TEST_F(Mares, NoAnswerToTheFirstRequestFailsTheDownload) {
    // A PlayDevice with no answer handler writes but never answers; the port name given here is
    // the one the error names.
    auto d = std::make_unique<PlayDevice>();
    device = d.get();
    ComputerMares c(std::move(d), "/dev/ttyUSB5");
    std::string document;
    try {
        c.get_all_dives(document);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(
            e.what(),
            "No answer from the dive computer on /dev/ttyUSB5: is it connected and in its transfer mode?");
    }
    EXPECT_EQ(document, "");
    EXPECT_NE(c.get_status().state, 2);
    EXPECT_EQ(device->writes.size(), 5u) << "tried five times, as a device that throws";
}

// Reads of 52, 64 and 32 bytes come out as requests with their address bytes swapped and a
// checksum after them. The checksum is a sum of the bytes, for example 0x35 + 0x31 + 0x30 = 0x96.
TEST_F(Mares, RequestsCarryTheirChecksum) {
    auto c = onMemory();
    unsigned char buffer[128];
    EXPECT_EQ(c->read(0x100, buffer, 52), 0);
    EXPECT_EQ(c->read(0xB30, buffer, 64), 0);
    EXPECT_EQ(c->read(0x74B0, buffer, 32), 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"<510001348E>", "<51300B409F>", "<51B07420A5>"}));
    EXPECT_TRUE(loggedEnding("Cleartext sent to Mares : <510001348E>"));
    EXPECT_TRUE(loggedEnding("Sending command to Mares :  3C 35 31 30 30 30 31 33 34 38 45 3E"));
    unsigned char bytes[] = {0x35, 0x31, 0x30};
    EXPECT_EQ(c->generate_crc(bytes, 3), 0x96);
}

// The first answer carries a checksum one too high: the read returns −4, keeps the received text
// in the buffer and makes no second request.
TEST_F(Mares, AWrongChecksumIsReportedAndTheDataKept) {
    memory.put(0xB30, "0123456789ABCDEF");
    memory.badChecksum = {0};
    auto c = onMemory();
    unsigned char buffer[16];
    EXPECT_EQ(c->read(0xB30, buffer, 8), -4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), "0123456789ABCDEF");
    // "0" to "9" and "A" to "F": 525 + 405 = 930 = 0x3A2.
    EXPECT_TRUE(loggedEnding("CRC calculated : A2 - CRC read (string) : A3 - CRC read (int) : A3"));
    EXPECT_TRUE(loggedEnding("Text Data read -- 0123456789ABCDEF"));
    EXPECT_EQ(device->writes.size(), 1u);  // not retried
}

TEST_F(Mares, TheListingGoesOnAfterAChecksumError) {
    // Two slots, with 2 and 1 samples, stored one after the other from 0xB30.
    memory.header(0, "07D6", 4, 2, 2);
    memory.header(1, "07D6", 4, 3, 1);
    memory.put(0xB30, "210022003300");
    // Requests 0 and 1 are slot 0's header and its samples; both get a wrong checksum, yet the
    // data are kept and slot 1 is still read.
    memory.badChecksum = {0, 1};  // slot 0 and its samples
    auto c = onMemory();
    std::string document;
    ASSERT_EQ(c->get_all_dives(document), 0);
    EXPECT_EQ(c->get_status(), ComputerStatus(2, 2, 2, 100));
    EXPECT_NE(document.find("<DATE>2006-04-02</DATE>"), std::string::npos);
    EXPECT_NE(document.find("<SAMPLES><t>0</t><d>3.3</d><t>20</t><d>3.4</d></SAMPLES>"), std::string::npos);
    EXPECT_NE(document.find("<SAMPLES><t>0</t><d>5.1</d></SAMPLES>"), std::string::npos);
}

TEST_F(Mares, SlotsWithoutADiveOrWithoutAnAnswerAreSkipped) {
    memory.header(0, "07D6", 4, 2, 1);
    memory.header(1, "07D6", 4, 3, 1);
    memory.put(0xB30, "21002200");
    // Request 0 is slot 0's header and request 1 its samples, so request 2 is slot 1's header.
    memory.silent = {2};  // slot 1's request gets no answer at all
    auto c = onMemory();
    std::string document;
    ASSERT_EQ(c->get_all_dives(document), 0);
    // Slot 0 once, not a copy of it in place of slot 1.
    EXPECT_EQ(occurrences(document, "<DIVE>"), 1);
    EXPECT_EQ(c->get_status(), ComputerStatus(1, 1, 2, 100));
    EXPECT_TRUE(loggedEnding("Error reading (-1) - Data read :"));
}

// A header counts as a dive only when its year is upper-case hex from 0x07D0 to 0x0833 (2000 to
// 2099). Lower-case digits, zeros, 0xFFFF and a non-hex character are all skipped.
TEST_F(Mares, YearsFrom2000To2099AreDives) {
    struct Case {
        const char* year;
        const char* date;  // nullptr: not a dive
    };
    // Each case has its own memory and driver, so the request numbers and the log start afresh.
    const Case cases[] = {
        {"07D0", "2000-04-02"}, {"07DF", "2015-04-02"}, {"07E0", "2016-04-02"}, {"07EA", "2026-04-02"},
        {"0833", "2099-04-02"}, {"07CF", nullptr},      {"0834", nullptr},      {"FFFF", nullptr},
        {"07e0", nullptr},      {"0000", nullptr},      {"07DG", nullptr},
    };
    for (const Case& c : cases) {
        MaresMemory m;
        m.header(0, c.year, 4, 2, 1);
        m.put(0xB30, "2100");
        PlayDevice* d = new PlayDevice();
        m.attach(*d);
        ComputerMares driver{std::unique_ptr<Device>(d)};
        std::string document;
        ASSERT_EQ(driver.get_all_dives(document), 0);
        if (c.date) {
            EXPECT_NE(document.find(std::string("<DATE>") + c.date + "</DATE>"), std::string::npos) << c.year;
            EXPECT_EQ(driver.get_status(), ComputerStatus(1, 1, 2, 100)) << c.year;
        } else {
            EXPECT_EQ(document, std::string(DiveDocument::MARES_START) + DiveDocument::END) << c.year;
            EXPECT_EQ(driver.get_status(), ComputerStatus(0, 0, 2, 100)) << c.year;
        }
    }
}

// December 31 shows that month 12 and day 31 are taken as they are. The log also records the
// sample count with the two hex characters it was read from.
TEST_F(Mares, HeaderFieldsAndDecemberDates) {
    memory.header(0, "07DA", 12, 31, 137);
    auto c = onMemory();
    std::vector<DiveData> dives;
    EXPECT_EQ(c->list_dives(dives), 0);
    ASSERT_EQ(dives.size(), 1u);
    EXPECT_EQ(dives[0].date, "2010-12-31");
    EXPECT_EQ(dives[0].time, "10:30:00");
    // 137 × 20 = 2740 s, which is 45 whole minutes.
    EXPECT_EQ(dives[0].duration, 45);  // 137 samples of 20 s, whole minutes
    EXPECT_EQ(dives[0].max_depth, 29);
    EXPECT_EQ(dives[0].temperature, 16);
    EXPECT_EQ(dives[0].pressure_start, 1024);
    EXPECT_TRUE(loggedEnding("nbsamples : 137 (38 39)"));
    EXPECT_TRUE(loggedEnding("Currently on dive : 2010-12-31 10:30:00"));
}

// One two-byte sample per case shows how depth, the alarm number and the two flags end up in the
// sample text.
TEST_F(Mares, SamplesCarryDepthAlarmAndFlags) {
    const std::pair<const char*, const char*> cases[] = {
        {"2100", "<t>0</t><d>3.3</d>"},
        {"1DA8", "<t>0</t><d>2.9</d><ALARM>10  F_8  </ALARM>"},
        {"2329", "<t>0</t><d>29.1</d><ALARM>2  F_8  </ALARM>"},
        {"2424", "<t>0</t><d>3.6</d><ALARM>2  F_4  </ALARM>"},
        {"FF0F", "<t>0</t><d>102.3</d><ALARM>  F_8    F_4  </ALARM>"},
        {"2a00", "<t>0</t><d>3.2</d>"},  // lower-case digits count as 0
    };
    for (const auto& c : cases) {
        MaresMemory m;
        m.header(0, "07D6", 4, 2, 1);
        m.put(0xB30, c.first);
        PlayDevice* d = new PlayDevice();
        m.attach(*d);
        ComputerMares driver{std::unique_ptr<Device>(d)};
        std::vector<DiveData> dives;
        driver.list_dives(dives);
        ASSERT_EQ(dives.size(), 1u);
        EXPECT_EQ(dives[0].samples, c.second) << c.first;
    }
}

// The wrapped handler records the status just before each request is answered, so each entry shows
// the download between two reads.
TEST_F(Mares, TheStatusMovesAsTheDownloadGoes) {
    memory.header(0, "07D6", 4, 2, 1);
    auto c = onMemory();
    std::vector<ComputerStatus> seen;
    auto answer = device->onWrite;
    device->onWrite = [&](PlayDevice& p, const Bytes& w) {
        seen.push_back(c->get_status());
        answer(p, w);
    };
    std::string document;
    c->get_all_dives(document);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], ComputerStatus(0, -1, 1, 0));
    // After the first dive: its slot, 52 of the logbook's 2560 bytes, is read.
    EXPECT_EQ(seen[2], ComputerStatus(1, -1, 1, 2));
    // The progress only goes forward, through the logbook, to 100 at the end.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].progress, seen[i - 1].progress) << i;
    EXPECT_GE(seen.back().progress, 95);
    EXPECT_LT(seen.back().progress, 100);
    EXPECT_EQ(c->get_status(), ComputerStatus(1, 1, 2, 100));
}

// A listing never writes past the end of its sample text; what fits is kept.
class SmallSampleText : public ComputerMares {
public:
    // Shrinks sample_text_size, which the derived class can reach, so that a few dives fill the
    // sample text.
    SmallSampleText(std::unique_ptr<Device> d, int size) : ComputerMares(std::move(d)) {
        sample_text_size = size;
    }
};

// Three dives of 40 samples need 80 bytes each. With this size the requests stop after 64 + 64 +
// 22 = 150 bytes, so the first dive gets all 40 samples, the second 70 bytes' worth (35 samples)
// and the third none, at 0xB30 + 150 = 0xBC6.
TEST_F(Mares, ReadingStopsAtTheEndOfTheSampleText) {
    for (int slot = 0; slot < 3; ++slot) memory.header(slot, "07D7", 5, 1 + slot, 40);
    std::string samples;
    // 120 samples alternating "2100" and "2200", enough for all three dives had the text been
    // large enough.
    for (int i = 0; i < 120; ++i) samples += i % 2 ? "2200" : "2100";
    memory.put(0xB30, samples);
    auto d = std::make_unique<PlayDevice>();
    device = d.get();
    memory.attach(*device);
    SmallSampleText c(std::move(d), 300);
    std::string document;
    ASSERT_EQ(c.get_all_dives(document), 0);
    EXPECT_EQ(c.get_status(), ComputerStatus(3, 3, 2, 100));
    const auto sent = requests();
    std::vector<std::string> sampleRequests;
    for (const std::string& r : sent)
        if (r.substr(7, 2) != "34") sampleRequests.push_back(r.substr(3, 6));
    // 64 bytes, 64 bytes, then the 22 bytes still free.
    EXPECT_EQ(sampleRequests, (std::vector<std::string>{"300B40", "700B40", "B00B16"}));
    EXPECT_TRUE(loggedEnding("Sample buffer full at 0xBC6: the samples beyond it are not read"));
    EXPECT_TRUE(loggedEnding("Dive 2007-05-02 10:30:00: 35 of its 40 samples fit in the sample buffer"));
    EXPECT_TRUE(loggedEnding("Dive 2007-05-03 10:30:00: 0 of its 40 samples fit in the sample buffer"));
    EXPECT_EQ(occurrences(document, "<DIVE>"), 3);
    EXPECT_EQ(occurrences(document, "<t>"), 40 + 35);
    // A dive whose samples did not fit still keeps its header fields: 40 × 20 s = 800 s gives 13
    // minutes.
    EXPECT_NE(document.find("<DATE>2007-05-03</DATE><TIME>10:30:00</TIME><DURATION>13</DURATION>"),
              std::string::npos);
}

// 50 dives of 255 samples give 25500 bytes, so no dive is cut short and every sample is written.
TEST_F(Mares, FiftyLongDivesFitInTheSampleText) {
    // 50 dives of 255 samples need 25,500 bytes of the 27,040.
    for (int slot = 0; slot < 50; ++slot) memory.header(slot, "07D8", 1, 1 + slot % 28, 255);
    auto c = onMemory();
    std::string document;
    ASSERT_EQ(c->get_all_dives(document), 0);
    EXPECT_EQ(c->get_status(), ComputerStatus(50, 50, 2, 100));
    EXPECT_EQ(occurrences(document, "<t>"), 50 * 255);
    EXPECT_FALSE(loggedEnding("the samples beyond it are not read"));
    // (0x6EB0 − 0xB30) / 64 = 25472 / 64 = 398, and 398 full requests plus this one cover the
    // 25500 bytes.
    const std::string last = requests().back();
    EXPECT_EQ(last.substr(3, 6), "B06E40");  // 0x6EB0: the 399th request of 64 bytes
}

}  // namespace
