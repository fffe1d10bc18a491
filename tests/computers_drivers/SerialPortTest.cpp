// The termios port on a pseudo-terminal pair: the port opens the slave side,
// the test plays the dive computer on the master side.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "computers/ComputerMares.h"
#include "computers/ComputerSuunto.h"
#include "computers/DeviceMares.h"
#include "computers/DeviceSuunto.h"
#include "foundation/SVException.h"
#include "platform/CableAccess.h"
#include "platform/SerialPort.h"

namespace {

using platform::SerialPort;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        // The master side must not echo or translate what the port sends.
        termios tio{};
        ASSERT_EQ(tcgetattr(master, &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(master, TCSANOW, &tio), 0);
    }
    void TearDown() override { close(master); }

    void send(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string receive(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buffer[256];
            const ssize_t got = read(master, buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything the port has sent and the other side not yet read.
    std::size_t drain() {
        std::size_t total = 0;
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 300) > 0) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            total += static_cast<std::size_t>(got);
        }
        return total;
    }
    // The slave's settings as the other side sees them.
    termios seen() {
        termios tio{};
        EXPECT_EQ(tcgetattr(master, &tio), 0);
        return tio;
    }

    int master = -1;
    std::string slave;
};

// What a Suunto read looks like on a port that can carry no parity.
SerialPort::LineSettings suuntoSpeed() {
    SerialPort::LineSettings l;
    l.baudRate = 2400;
    return l;
}

SerialPort::LineSettings suuntoLine() {
    SerialPort::LineSettings l;
    l.baudRate = 2400;
    l.parity = SerialPort::Parity::Odd;
    return l;
}

SerialPort::LineSettings maresLine() {
    SerialPort::LineSettings l;
    l.baudRate = 9600;
    l.parity = SerialPort::Parity::None;
    return l;
}

TEST_F(Pty, MaresLineSettingsAreSeenFromTheOtherSide) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave)) << port->error();
    ASSERT_TRUE(port->configure(maresLine())) << port->error();
    const termios t = seen();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
}

TEST_F(Pty, TheSuuntoSpeedIsSeenFromTheOtherSide) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    SerialPort::LineSettings line = suuntoLine();
    line.parity = SerialPort::Parity::None;
    ASSERT_TRUE(port->configure(line)) << port->error();
    const termios t = seen();
    EXPECT_EQ(cfgetospeed(&t), B2400);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

// A pseudo-terminal cannot make parity errors and drops PARENB: the odd parity
// the Suunto cable needs is refused, whatever the port's state was before.
TEST_F(Pty, OddParityIsRefusedWhereThePortDropsIt) {
    for (int round = 0; round < 2; ++round) {
        auto port = platform::createSerialPort();
        ASSERT_TRUE(port->open(slave));
        EXPECT_FALSE(port->configure(suuntoLine())) << round;
        EXPECT_EQ(port->error(), EINVAL) << round;
    }
    try {
        DeviceSuunto suunto(slave);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot configure " + slave + ": Invalid argument");
    }
    auto after = platform::createSerialPort();
    EXPECT_TRUE(after->open(slave)) << "the refused port was left open";
}

TEST_F(Pty, SettingsThePortCannotTakeAreRefused) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    SerialPort::LineSettings odd = maresLine();
    odd.baudRate = 1234;
    EXPECT_FALSE(port->configure(odd));
    EXPECT_EQ(port->error(), EINVAL);
}

TEST_F(Pty, OnlyOneOpenerAtATime) {
    auto first = platform::createSerialPort();
    auto second = platform::createSerialPort();
    ASSERT_TRUE(first->open(slave));
    EXPECT_FALSE(second->open(slave));
    EXPECT_EQ(second->error(), EBUSY);
    EXPECT_TRUE(first->close());
    EXPECT_TRUE(second->open(slave)) << second->error();
}

// What a diver reads when another program holds the cable, and for a file that
// is no serial port.
TEST_F(Pty, RealFailuresAreToldInTheSystemsWords) {
    auto holder = platform::createSerialPort();
    ASSERT_TRUE(holder->open(slave));
    try {
        DeviceSuunto suunto(slave);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + slave + ": Device or resource busy");
    }
    try {
        DeviceSuunto suunto("/dev/null");
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot configure /dev/null: Inappropriate ioctl for device");
    }
}

TEST_F(Pty, OneByteReadsLeaveTheRestForLater) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(suuntoSpeed()));
    ASSERT_TRUE(port->setReadTimeouts(65535, 10000));
    send("\x08\x20\xAB\xCD");
    unsigned char buffer[4] = {0, 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], 0x08);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(port->read(buffer, 3), 3);
    EXPECT_EQ(buffer[0], 0x20);
    EXPECT_EQ(buffer[2], 0xCD);
    EXPECT_LT(msSince(start), 5000);  // nothing waited for the timeout
}

TEST_F(Pty, APartialReadReturnsWhatCameWhenTheTimeIsUp) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(maresLine()));
    ASSERT_TRUE(port->setReadTimeouts(65535, 300));
    send("<5100");
    unsigned char buffer[13];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buffer, 13), 5);
    EXPECT_GE(msSince(start), 280);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 13), "<5100########");
}

TEST_F(Pty, ReadsEndAtTheirTotalTimeout) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(suuntoSpeed()));
    ASSERT_TRUE(port->setReadTimeouts(65535, 200));
    unsigned char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(port->read(&byte, 1), 0);
    const long long waited = msSince(start);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 3000);
}

TEST_F(Pty, AGapBetweenBytesEndsARead) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(maresLine()));
    ASSERT_TRUE(port->setReadTimeouts(50, 5000));
    send("ab");
    unsigned char buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buffer, 8), 2);
    EXPECT_LT(msSince(start), 2500);
}

TEST_F(Pty, WritesReachTheOtherSideAndPurgeDropsInput) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(maresLine()));
    const unsigned char request[] = "<510001348E>";
    EXPECT_EQ(port->write(request, 12), 12);
    EXPECT_TRUE(port->flush());
    EXPECT_EQ(receive(12), "<510001348E>");

    send("stale");
    ASSERT_TRUE(port->setReadTimeouts(65535, 100));
    usleep(50000);  // the bytes must have arrived before they can be dropped
    EXPECT_TRUE(port->purge());
    unsigned char buffer[8];
    EXPECT_EQ(port->read(buffer, 8), 0);
}

TEST_F(Pty, APseudoTerminalHasNoModemLines) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    EXPECT_FALSE(port->setRts(true));
    EXPECT_NE(port->error(), 0);
    EXPECT_FALSE(port->setDtr(false));
}

TEST_F(Pty, ReadsFailOnceTheOtherSideHasGone) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(maresLine()));
    ASSERT_TRUE(port->setReadTimeouts(65535, 2000));
    close(master);
    master = open("/dev/null", O_RDONLY);  // for TearDown
    unsigned char buffer[4];
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buffer, 4), -1);
    EXPECT_LT(msSince(start), 1500);
}

// The other side goes away while a write waits for room: the write fails with
// the system's error and still tells how much went out before.
TEST_F(Pty, AWriteCutShortByAHangUpFailsAndTellsWhatWentOut) {
    auto port = platform::createSerialPort();
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->configure(maresLine()));
    // Far more than the terminal holds while nobody reads the other side.
    const std::vector<unsigned char> bytes(1 << 20, 'x');
    long result = 0;
    std::thread writer([&] { result = port->write(bytes.data(), bytes.size()); });
    int waiting = 0;
    for (int i = 0; i < 400 && waiting == 0; ++i) {
        usleep(5000);
        ASSERT_EQ(ioctl(master, FIONREAD, &waiting), 0);
    }
    usleep(50000);  // the writer is blocked on the full terminal by now
    close(master);
    master = open("/dev/null", O_RDONLY);  // for TearDown
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(port->error(), EIO);
    EXPECT_GE(port->lastWritten(), static_cast<std::size_t>(waiting));
    EXPECT_LT(port->lastWritten(), bytes.size());
}

// poll refuses more descriptors than the process may open: with that limit
// at 0, every wait of the port fails, and the port must say so.
TEST_F(Pty, AFailedWaitFailsTheReadAndTheWrite) {
    auto port = platform::createSerialPort();
    // Not configured: the descriptor does not block yet, so the write has to
    // wait for room with poll.
    ASSERT_TRUE(port->open(slave));
    ASSERT_TRUE(port->setReadTimeouts(65535, 2000));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    unsigned char buffer[4];
    const auto start = Clock::now();
    const long read = port->read(buffer, 4);
    const int readError = port->error();
    const long long readTook = msSince(start);
    // Far more than the terminal holds while nobody reads the other side.
    const std::vector<unsigned char> bytes(1 << 20, 'x');
    const long written = port->write(bytes.data(), bytes.size());
    const int writeError = port->error();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(read, -1);
    EXPECT_EQ(readError, EINVAL);
    EXPECT_LT(readTook, 1500);  // no waiting for the timeout
    EXPECT_EQ(written, -1);
    EXPECT_EQ(writeError, EINVAL);
    const std::size_t sent = port->lastWritten();
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, bytes.size());
    EXPECT_EQ(drain(), sent) << "what the port says went out is what the other side gets";
}

TEST(SerialPortErrors, MissingPortsAndOtherFilesGiveTheSystemError) {
    auto port = platform::createSerialPort();
    EXPECT_FALSE(port->open("/dev/no-such-sorvane-port"));
    EXPECT_EQ(port->error(), ENOENT);
    EXPECT_FALSE(port->isOpen());

    ASSERT_TRUE(port->open("/dev/null"));
    EXPECT_FALSE(port->configure(maresLine()));
    EXPECT_EQ(port->error(), ENOTTY);
    EXPECT_TRUE(port->close());
}

TEST(SerialPortErrors, ThePermissionAdviceNamesTheDevicesGroup) {
    EXPECT_EQ(platform::serialOpenAdvice("/dev/ttyUSB0", ENOENT), "");
    EXPECT_EQ(platform::serialOpenAdvice("/dev/ttyUSB0", EBUSY), "");

    const std::string missing = platform::serialOpenAdvice("/dev/no-such-sorvane-port", EACCES);
    EXPECT_NE(missing.find("dialout"), std::string::npos) << missing;
    EXPECT_NE(missing.find("log in again"), std::string::npos) << missing;

    char path[] = "/tmp/sorvane-port-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // A group of the system other than root's, which the file can be given to.
    const gid_t own = getgid();
    const group* owner = getgrgid(own != 0 ? own : 100);
    if (!owner || chown(path, static_cast<uid_t>(-1), owner->gr_gid) != 0 || chmod(path, 0660) != 0) {
        unlink(path);
        GTEST_SKIP() << "cannot give the file to a group other than root's";
    }
    const std::string ownerName = owner->gr_name;
    const std::string advice = platform::serialOpenAdvice(path, EACCES);
    EXPECT_NE(advice.find(std::string("group ") + ownerName), std::string::npos) << advice;
    EXPECT_NE(advice.find(std::string("usermod -a -G ") + ownerName), std::string::npos) << advice;
    EXPECT_NE(advice.find(path), std::string::npos) << advice;

    // Joining the group would not help: only the rule for the cable does.
    ASSERT_EQ(chmod(path, 0600), 0);
    EXPECT_EQ(platform::serialOpenAdvice(path, EACCES), "");
    const std::string unshared = platform::cableAccessAdvice(path, EACCES);
    EXPECT_NE(unshared.find("udev rule /usr/lib/udev/rules.d/60-sorvane-agent.rules"), std::string::npos);
    EXPECT_EQ(unshared.find("group"), std::string::npos) << unshared;
    if (chown(path, static_cast<uid_t>(-1), 0) == 0) {
        ASSERT_EQ(chmod(path, 0660), 0);
        EXPECT_EQ(platform::serialOpenAdvice(path, EACCES), "") << "never 'add it to the group root'";
        const std::string rootsPort = platform::cableAccessAdvice(path, EACCES);
        EXPECT_EQ(rootsPort, unshared);
    }
    unlink(path);
    EXPECT_EQ(platform::cableAccessAdvice(path, ENOENT), "");
}

// The Mares driver says why a port cannot be opened, in the Suunto driver's words.
TEST(SerialDevices, BothOwnDriversSayWhyAPortCannotBeOpened) {
    for (const std::string port : {"/dev/no-such-sorvane-port", "usbhid:0x1493:0x0130"}) {
        SCOPED_TRACE(port);
        const std::string expected = "Cannot open " + port + ": No such file or directory";
        for (const char* driver : {"SUUNTO", "MARES"}) {
            SCOPED_TRACE(driver);
            try {
                if (std::string(driver) == "SUUNTO")
                    ComputerSuunto c(port);
                else
                    ComputerMares c(port);
                ADD_FAILURE() << "no exception";
            } catch (const SVException& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
    }
}

// A pseudo-terminal cannot move RTS or DTR: the control-line failure of open.
TEST_F(Pty, MaresReadsReportControlLinesThatCannotBeSet) {
    DeviceMares mares(slave);
    EXPECT_FALSE(mares.is_open());
    unsigned char buffer[13];
    try {
        mares.read_serial(buffer, 13, 2);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Error while opening device : -7");
    }
}

TEST(SerialDevices, AMissingPortFailsWithTheSystemErrorNumber) {
    try {
        DeviceSuunto suunto("/dev/no-such-sorvane-port");
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open /dev/no-such-sorvane-port: No such file or directory");
    }
    DeviceMares mares("/dev/no-such-sorvane-port");
    unsigned char buffer[13];
    try {
        mares.read_serial(buffer, 13, 2);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Error while opening device : -5");
    }
}

}  // namespace
