// DeviceSuunto and DeviceMares on a recording serial port: line settings,
// waits, the half-duplex RTS hand-over, dumps, failure codes and texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "FakePort.h"
#include "computers/DeviceMares.h"
#include "computers/DeviceSuunto.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

namespace {

using Events = std::vector<std::string>;

// The message part of each log line (after the "file @ line - " prefix).
std::vector<std::string> messages() {
    // Each line is cut after the first " - " that follows " @ ", so "Dev.cpp @ 40 - Opening x"
    // gives "Opening x"; a line lacking either marker is kept whole.
    std::vector<std::string> out;
    for (const std::string& line : Logger::lines()) {
        const std::size_t at = line.find(" @ ");
        const std::size_t dash = at == std::string::npos ? std::string::npos : line.find(" - ", at);
        out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return out;
}

// True when one line holds " - " plus the level, " - " plus the file plus " @ ", and ends with the
// message; the level and file may sit anywhere, but the message must be the line's tail.
bool logged(const std::string& level, const std::string& file, const std::string& message) {
    for (const std::string& line : Logger::lines()) {
        if (line.find(" - " + level) != std::string::npos &&
            line.find(" - " + file + " @ ") != std::string::npos && line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    }
    return false;
}

// Returns the text of the SVException that f throws; any other exception type escapes to the test,
// and a call that returns normally yields a fixed marker, so an equality check fails with a
// readable value.
template <typename F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const SVException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        Logger::setLogLevel("DEBUG");
        // Remembers how many binary dumps the logger already holds, so newDumps returns only those
        // made during this test.
        dumps = Logger::binaries().size();
    }
    std::vector<BinaryData> newDumps() const {
        auto all = Logger::binaries();
        // Returns the dumps appended since SetUp; this relies on the logger's binary list only
        // growing while a test runs.
        return std::vector<BinaryData>(all.begin() + static_cast<std::ptrdiff_t>(dumps), all.end());
    }
    std::unique_ptr<DeviceSuunto> suunto() {
        return std::make_unique<DeviceSuunto>("/dev/ttyUSB0", port.factory(), port.sleeper());
    }
    std::unique_ptr<DeviceMares> mares() {
        return std::make_unique<DeviceMares>("/dev/ttyUSB0", port.factory(), port.sleeper());
    }

    // Every device a test builds shares this one script, so their calls land in one timeline and
    // opened counts ports across all of them.
    PortScript port;
    std::size_t dumps = 0;
};

// Opening configures the line before touching the control lines and ends with a 100 ms wait, made
// through the injected sleeper.
TEST_F(Devices, SuuntoOpensAt2400OddWithDtrUpAndRtsDown) {
    auto d = suunto();
    EXPECT_TRUE(d->is_open());
    EXPECT_EQ(port.events,
              (Events{"open /dev/ttyUSB0", "configure 2400 8 odd 1", "dtr 1", "rts 0", "sleep 100"}));
    EXPECT_TRUE(logged("INFO", "DeviceSuunto", "Opening /dev/ttyUSB0"));
    EXPECT_TRUE(logged("DEBUG", "ComDevice", "Changing DTR status to 0"));
    EXPECT_TRUE(logged("DEBUG", "ComDevice", "Changing RTS status to 1"));
}

// Unlike Suunto, the line runs at 9600 with no parity, and pending input is purged between
// configure and the control lines; the constructor logs before the open does.
TEST_F(Devices, MaresOpensAt9600NoParityAndPurges) {
    auto d = mares();
    EXPECT_TRUE(d->is_open());
    EXPECT_EQ(port.events, (Events{"open /dev/ttyUSB0", "configure 9600 8 none 1", "purge", "dtr 1", "rts 0",
                                   "sleep 100"}));
    const auto m = messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "Creating DeviceMares on /dev/ttyUSB0");
    EXPECT_EQ(m[1], "Opening /dev/ttyUSB0");
}

// RTS goes up before the bytes and drops only after the flush and a 200 ms wait, so the line turns
// around after the last byte has left; exactly one WRITE dump holds the bytes in hex.
TEST_F(Devices, SuuntoWriteHoldsRtsUntilTheWaitAfterTheFlush) {
    auto d = suunto();
    port.events.clear();
    unsigned char command[] = {0x08, 0xA5, 0xAD};
    EXPECT_NE(d->write_serial(command, 3), 0);
    EXPECT_EQ(port.events, (Events{"rts 1", "write 08A5AD", "flush", "sleep 200", "rts 0"}));
    EXPECT_FALSE(port.rts);
    const auto dumped = newDumps();
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].label, "WRITE");
    EXPECT_EQ(dumped[0].hexData, "08A5AD");
}

// Mares waits 300 ms instead of 200, and it makes no binary dump of what it writes.
TEST_F(Devices, MaresWriteHoldsRtsFor300MsAndDumpsNothing) {
    auto d = mares();
    port.events.clear();
    unsigned char command[] = {'<', '5', '1', '0', '0', '0', '1', '3', '4', '8', 'E', '>'};
    EXPECT_NE(d->write_serial(command, 12), 0);
    EXPECT_EQ(port.events,
              (Events{"rts 1", "write 3C353130303031333438453E", "flush", "sleep 300", "rts 0"}));
    EXPECT_TRUE(newDumps().empty());
}

// writeFails is set before either device is built, which still open since opening writes nothing.
// Both use one script, so one timeline shows that each failed write still flushes, waits and
// lowers RTS. Only Suunto dumps, and its dump is empty because no byte went out.
TEST_F(Devices, AFailedWriteStillClearsRts) {
    port.writeFails = true;
    auto s = suunto();
    auto m = std::make_unique<DeviceMares>("/dev/ttyUSB1", port.factory(), port.sleeper());
    port.events.clear();
    unsigned char command[] = {0x09, 0xA5, 0xAC};
    EXPECT_EQ(s->write_serial(command, 3), 0);
    EXPECT_FALSE(port.rts);
    EXPECT_EQ(m->write_serial(command, 3), 0);
    EXPECT_FALSE(port.rts);
    EXPECT_EQ(port.events, (Events{"rts 1", "write failed", "flush", "sleep 200", "rts 0", "rts 1",
                                   "write failed", "flush", "sleep 300", "rts 0"}));
    const auto dumped = newDumps();
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].hexData, "");
}

// Bytes that went out before a write failed reached the computer: the dump
// shows them, and only them.
TEST_F(Devices, AWriteThatFailsPartWayDumpsWhatWentOut) {
    // With writeFailsAfter 2 the port reports two of the three bytes sent, so the dump is 08A5
    // rather than 08A5AD.
    auto d = suunto();
    port.events.clear();
    port.writeFails = true;
    port.writeFailsAfter = 2;
    unsigned char command[] = {0x08, 0xA5, 0xAD};
    EXPECT_EQ(d->write_serial(command, 3), 0);
    d->write_serial(command, 0);  // writes nothing: no bytes left over from the failed write
    EXPECT_FALSE(port.rts);
    // Only one write event exists, so the zero-length call never reached the port's write, yet it
    // still made a second, empty dump.
    EXPECT_EQ(port.count("write"), 1);
    const auto dumped = newDumps();
    ASSERT_EQ(dumped.size(), 2u);
    EXPECT_EQ(dumped[0].label, "WRITE");
    EXPECT_EQ(dumped[0].hexData, "08A5");
    EXPECT_EQ(dumped[1].hexData, "");
}

TEST_F(Devices, AnRtsFailureDuringAWritePassesToTheDriver) {
    auto d = suunto();
    // Set after construction because opening also drives RTS and would fail first.
    port.rtsFails = true;
    unsigned char command[] = {0x08, 0xA5, 0xAD};
    // The failure to raise RTS surfaces as an SVException before any byte is sent.
    EXPECT_EQ(thrown([&] { d->write_serial(command, 3); }), "Error setting RTS on COM Port");
    EXPECT_EQ(port.count("write"), 0);
}

TEST_F(Devices, SuuntoReadsOneByteWhateverIsAskedAndDumpsIt) {
    auto d = suunto();
    port.events.clear();
    port.input = {0x08, 0x20, 0x00, 0x01};
    unsigned char buffer[4] = {0, 0, 0, 0};
    // Suunto asks the port for one byte however many are requested and returns 1; the other three
    // stay queued. A timeout of 10 becomes 65535 and 10000 ms.
    EXPECT_EQ(d->read_serial(buffer, 4, 10), 1);
    EXPECT_EQ(buffer[0], 0x08);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(port.input.size(), 3u);
    EXPECT_EQ(port.events, (Events{"timeouts 65535 10000", "read 1"}));
    auto dumped = newDumps();
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].label, "READ");
    EXPECT_EQ(dumped[0].hexData, "08");

    port.input.clear();
    // With nothing queued the read returns -3 and makes no dump, so only the first read's dump
    // remains.
    EXPECT_EQ(d->read_serial(buffer, 1, 10), -3);
    EXPECT_EQ(newDumps().size(), 1u);
}

TEST_F(Devices, MaresReadsWhatCameAndLeavesTheRest) {
    auto d = mares();
    port.events.clear();
    for (char c : std::string("<5100")) port.input.push_back(static_cast<unsigned char>(c));
    unsigned char buffer[13];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // Mares passes all 13 requested bytes to the port; five arrive, the rest of the buffer keeps
    // its '#' fill, and the return is 1, not 5.
    EXPECT_EQ(d->read_serial(buffer, 13, 2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 13), "<5100########");
    EXPECT_EQ(port.events, (Events{"timeouts 65535 2000", "read 13"}));
    // A read that finds nothing throws and also logs the same text at ERROR.
    EXPECT_EQ(thrown([&] { d->read_serial(buffer, 13, 2); }), "Error while reading Mares device");
    EXPECT_TRUE(logged("ERROR", "DeviceMares", "Error while reading Mares device"));
}

// The system's words for each error, after the port's name.
TEST_F(Devices, SuuntoOpenFailuresThrowTheSystemsText) {
    // Each case fails either open or configure with one errno. The text is the port name plus the
    // C library's wording for that errno. It is both thrown and logged at ERROR, and opened back
    // at 0 shows the port was released.
    struct Case {
        int openError, configureError;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, 0, "Cannot open /dev/ttyUSB0: No such file or directory"},
        {EBUSY, 0, "Cannot open /dev/ttyUSB0: Device or resource busy"},
        {EIO, 0, "Cannot open /dev/ttyUSB0: Input/output error"},
        {0, EINVAL, "Cannot configure /dev/ttyUSB0: Invalid argument"},
        {0, ENOTTY, "Cannot configure /dev/ttyUSB0: Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        // A fresh script and a cleared log per case keep events, counters and log lines from
        // leaking between cases.
        PortScript p;
        p.openError = c.openError;
        p.configureError = c.configureError;
        Logger::clear();
        EXPECT_EQ(thrown([&] { DeviceSuunto("/dev/ttyUSB0", p.factory(), p.sleeper()); }), c.text);
        EXPECT_TRUE(logged("ERROR", "DeviceSuunto", c.text)) << c.text;
        EXPECT_EQ(p.opened, 0) << c.text;
    }
}

// EACCES gets the system text plus advice; only the fixed start and three fragments of the advice
// are pinned, not the whole wording.
TEST_F(Devices, APermissionErrorTellsTheDiverWhatToDo) {
    port.openError = EACCES;
    const std::string s = thrown([&] { suunto(); });
    const std::string start = "Cannot open /dev/ttyUSB0: Permission denied. ";
    EXPECT_EQ(s.compare(0, start.size(), start), 0) << s;
    EXPECT_NE(s.find("group dialout"), std::string::npos) << s;
    EXPECT_NE(s.find("log out and log in again"), std::string::npos) << s;
    EXPECT_NE(s.find("udev rule /usr/lib/udev/rules.d/60-sorvane-agent.rules"), std::string::npos) << s;

    // Built on the same script with EACCES still set; Mares does not throw while being
    // constructed.
    auto m = mares();
    // What the Mares driver says at once, in the Suunto driver's words.
    EXPECT_EQ(m->open_problem(), s);
    unsigned char buffer[13];
    const std::string t = thrown([&] { m->read_serial(buffer, 13, 2); });
    // rfind(x, 0) == 0 checks that t begins with x: code -5 followed by advice text.
    EXPECT_EQ(t.rfind("Error while opening device : -5 The agent's udev rule", 0), 0u) << t;
    EXPECT_NE(t.find("group dialout"), std::string::npos) << t;
}

// Mares never throws while being built: a failed open gives -5, configure -6, a control line -7.
// The failure is logged at INFO where a text exists. open() returns the same code again, and the
// next read throws it inside its message.
TEST_F(Devices, MaresOpenFailuresAreCodesAndTheNextReadThrowsThem) {
    struct Case {
        int openError, configureError;
        bool dtrFails;
        int code;
        const char* log;
    };
    const Case cases[] = {
        {ENOENT, 0, false, -5, "Cannot open COM3: No such file or directory"},
        {EBUSY, 0, false, -5, "Cannot open COM3: Device or resource busy"},
        {0, EIO, false, -6, "Cannot configure COM3: Input/output error"},
        {0, 0, true, -7, nullptr},
    };
    for (const Case& c : cases) {
        PortScript p;
        p.openError = c.openError;
        p.configureError = c.configureError;
        p.dtrFails = c.dtrFails;
        Logger::clear();
        DeviceMares d("COM3", p.factory(), p.sleeper());
        EXPECT_FALSE(d.is_open());
        // A failed open leaves no port held, whichever step failed.
        EXPECT_EQ(p.opened, 0);
        if (c.log) {
            EXPECT_TRUE(logged("INFO", "DeviceMares", c.log)) << c.log;
        }
        // The script still fails, so a second open repeats the same code.
        EXPECT_EQ(d.open(), c.code);
        unsigned char buffer[4];
        EXPECT_EQ(thrown([&] { d.read_serial(buffer, 4, 2); }),
                  "Error while opening device : " + std::to_string(c.code));
    }
}

// A DTR failure does not throw from the Suunto constructor, unlike open and configure failures;
// the device stays closed and the read returns -7.
TEST_F(Devices, SuuntoControlLineFailureDuringOpenIsMinus7) {
    port.dtrFails = true;
    auto d = suunto();
    EXPECT_FALSE(d->is_open());
    EXPECT_EQ(port.opened, 0);
    unsigned char byte = 0;
    EXPECT_EQ(d->read_serial(&byte, 1, 10), -7);
    // No sleep event means no attempt got as far as the 100 ms wait that follows the control
    // lines.
    EXPECT_EQ(port.count("sleep"), 0);
}

// A read on a closed Suunto replays the whole open sequence before setting timeouts and reading.
TEST_F(Devices, AClosedSuuntoReopensOnRead) {
    auto d = suunto();
    d->close();
    EXPECT_FALSE(d->is_open());
    port.events.clear();
    port.input = {0x7D};
    unsigned char byte = 0;
    EXPECT_EQ(d->read_serial(&byte, 1, 10), 1);
    EXPECT_EQ(byte, 0x7D);
    EXPECT_EQ(port.events, (Events{"open /dev/ttyUSB0", "configure 2400 8 odd 1", "dtr 1", "rts 0",
                                   "sleep 100", "timeouts 65535 10000", "read 1"}));

    d->close();
    port.openError = ENOENT;
    // If that reopen fails, the open's exception escapes from read_serial.
    EXPECT_EQ(thrown([&] { d->read_serial(&byte, 1, 10); }), "Cannot open /dev/ttyUSB0: No such file or directory");
}

TEST_F(Devices, CloseClearsDtrAndReleasesThePort) {
    auto d = suunto();
    port.events.clear();
    Logger::clear();
    d->close();
    // DTR is dropped before the port is released.
    EXPECT_EQ(port.events, (Events{"dtr 0", "close"}));
    EXPECT_FALSE(d->is_open());
    EXPECT_EQ(port.opened, 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Closing handle", "Changing DTR status to 1"}));
}

// A second close sends nothing to the port. The failure to set DTR is caught and logged at WARNING
// instead of thrown, and the device stays closed.
TEST_F(Devices, ClosingAClosedPortWarnsAboutDtr) {
    auto d = mares();
    d->close();
    Logger::clear();
    port.events.clear();
    d->close();
    EXPECT_TRUE(port.events.empty());
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Closing handle", "Changing DTR status to 1",
                                        "Error caught while closing the COM port : Error setting DTR on "
                                        "COM Port"}));
    EXPECT_TRUE(logged("WARNING", "ComDevice",
                       "Error caught while closing the COM port : Error setting DTR on COM Port"));
    EXPECT_FALSE(d->is_open());
}

// The fake lowers opened before reporting the close failure; the device logs it at INFO and still
// treats itself as closed.
TEST_F(Devices, APortTheSystemWillNotCloseIsReleasedAnyway) {
    auto d = suunto();
    port.closeFails = true;
    d->close();
    EXPECT_TRUE(logged("INFO", "ComDevice", "Warning - Error closing COM Port"));
    EXPECT_FALSE(d->is_open());
    EXPECT_EQ(port.opened, 0);
}

// Destroying each device closes it: both ports are released and DTR is dropped once per device.
TEST_F(Devices, DeletingADeviceClosesItsPort) {
    auto s = suunto();
    auto m = mares();
    EXPECT_EQ(port.opened, 2);
    s.reset();
    m.reset();
    EXPECT_EQ(port.opened, 0);
    EXPECT_EQ(port.count("dtr 0"), 2);
}

}  // namespace
