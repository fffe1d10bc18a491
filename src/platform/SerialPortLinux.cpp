#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/SerialPort.h"

namespace platform {

namespace {

speed_t speedOf(int baudRate) {
    switch (baudRate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

tcflag_t sizeOf(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        case 8:
            return CS8;
        default:
            return 0;
    }
}

class TermiosPort : public SerialPort {
public:
    ~TermiosPort() override {
        if (fd_ >= 0) close();
    }

    bool open(const std::string& name) override {
        if (fd_ >= 0) close();
        // Non-blocking so a port without carrier does not hang the open; reads
        // and writes below wait with poll.
        const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail();
        // Nobody else may talk to the dive computer while we do: a lock for
        // cooperating programs (root included), TIOCEXCL for every other opener.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error_ = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            return false;
        }
        if (isatty(fd)) ioctl(fd, TIOCEXCL);
        fd_ = fd;
        return true;
    }

    bool close() override {
        if (fd_ < 0) return true;
        if (isatty(fd_)) ioctl(fd_, TIOCNXCL);
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || fail();
    }

    bool isOpen() const override { return fd_ >= 0; }

    bool configure(const LineSettings& settings) override {
        const speed_t speed = speedOf(settings.baudRate);
        const tcflag_t size = sizeOf(settings.dataBits);
        if (speed == B0 || size == 0 || (settings.stopBits != 1 && settings.stopBits != 2)) {
            error_ = EINVAL;
            return false;
        }
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) return fail();
        // Raw bytes both ways, no software or hardware flow control.
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                              IXON | IXOFF | IXANY | IGNPAR | INPCK);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
        // CLOCAL ignores the modem status lines; without HUPCL, DTR and RTS move
        // only when asked to (not when the port closes).
        tio.c_cflag |= size | CREAD | CLOCAL;
        if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
        if (settings.parity == Parity::Odd) {
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
        }
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return fail();
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) return fail();
        // tcsetattr succeeds when any part was taken; read back what matters.
        // (A pseudo-terminal, for one, silently drops parity.)
        termios now{};
        if (tcgetattr(fd_, &now) != 0) return fail();
        const tcflag_t frame = CSIZE | PARENB | PARODD | CSTOPB;
        if (cfgetospeed(&now) != speed || (now.c_cflag & frame) != (tio.c_cflag & frame)) {
            error_ = EINVAL;
            return false;
        }
        // The descriptor blocks from now on; poll bounds every wait.
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
        return true;
    }

    bool setReadTimeouts(int intervalMs, int totalMs) override {
        if (intervalMs < 0 || totalMs < 0) {
            error_ = EINVAL;
            return false;
        }
        intervalMs_ = intervalMs;
        totalMs_ = totalMs;
        return true;
    }

    long read(unsigned char* buffer, std::size_t length) override {
        if (fd_ < 0) {
            error_ = EBADF;
            return -1;
        }
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs_);
        std::size_t got = 0;
        while (got < length) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            long long wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            if (got > 0 && intervalMs_ < wait) wait = intervalMs_;
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(wait));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return got > 0 ? static_cast<long>(got) : failed();
            }
            if (ready == 0) {
                if (got > 0 && wait == intervalMs_) break;  // the gap between two bytes was too long
                continue;
            }
            const ssize_t n = ::read(fd_, buffer + got, length - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Readable but nothing to read, or EIO: the other end hung up.
                error_ = n == 0 ? EIO : errno;
                return got > 0 ? static_cast<long>(got) : -1;
            }
        }
        return static_cast<long>(got);
    }

    long write(const unsigned char* data, std::size_t length) override {
        written_ = 0;
        if (fd_ < 0) {
            error_ = EBADF;
            return -1;
        }
        while (written_ < length) {
            const ssize_t n = ::write(fd_, data + written_, length - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
            } else if (n == 0) {
                error_ = EIO;
                return -1;
            } else if (errno == EAGAIN) {
                // Before configure() the descriptor does not block: wait for room.
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR) return failed();
            } else if (errno != EINTR) {
                return failed();
            }
        }
        return static_cast<long>(written_);
    }

    std::size_t lastWritten() const override { return written_; }

    bool flush() override {
        while (tcdrain(fd_) != 0) {
            if (errno != EINTR) return fail();
        }
        return true;
    }

    bool purge() override { return tcflush(fd_, TCIOFLUSH) == 0 || fail(); }

    bool setRts(bool asserted) override { return modemLine(TIOCM_RTS, asserted); }
    bool setDtr(bool asserted) override { return modemLine(TIOCM_DTR, asserted); }

    int error() const override { return error_; }

private:
    bool fail() {
        error_ = errno;
        return false;
    }
    long failed() {
        error_ = errno;
        return -1;
    }

    bool modemLine(int line, bool asserted) {
        if (fd_ < 0) {
            error_ = EBADF;
            return false;
        }
        return ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) == 0 || fail();
    }

    int fd_ = -1;
    int error_ = 0;
    std::size_t written_ = 0;
    int intervalMs_ = 0;
    int totalMs_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> createSerialPort() {
    return std::make_unique<TermiosPort>();
}

std::string serialOpenAdvice(const std::string& name, int error) {
    if (error != EACCES && error != EPERM) return std::string();
    // Serial devices belong to a group (dialout on Debian and Ubuntu, uucp on
    // some others); its members may open them.
    std::string group = "dialout";
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
        // A port of root's group, or one its group may not open (root:root
        // 0600): joining the group would not help, or would give the user
        // root's group. Only the system's rule for the cable can.
        if (st.st_gid == 0 || (st.st_mode & 0060) != 0060) return std::string();
        long size = sysconf(_SC_GETGR_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct group entry {};
        struct group* found = nullptr;
        if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->gr_name)
            group = found->gr_name;
    }
    return "Your user may not open " + name + ": add it to the group " + group + " (sudo usermod -a -G " +
           group + " $USER), then log out and log in again so the new group takes effect.";
}

}  // namespace platform
