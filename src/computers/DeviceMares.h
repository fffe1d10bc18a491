#pragma once

#include <string>

#include "computers/ComDevice.h"

// The Mares M2 cable: 9600 baud, 8 data bits, no parity, 1 stop bit, RTS up
// while the host sends.
class DeviceMares : public ComDevice {
public:
    // Opens the port at once; a failure shows at the first read.
    explicit DeviceMares(std::string port);
    DeviceMares(std::string port, platform::SerialPortFactory factory, Sleeper sleeper);
    ~DeviceMares() override;

    // 0, or -5 (port not opened), -6 (settings refused), -7 (control lines).
    int open() override;
    int write_serial(unsigned char* data, int length) override;
    // Up to length bytes in one read: 1 when any came within 2 s; throws
    // SVException otherwise.
    int read_serial(unsigned char* buffer, unsigned int length, int wait) override;

    // Why the last open failed, for the diver (the system's words, and for a
    // permission error the rule file and group); empty after a good open.
    const std::string& open_problem() const { return openProblem; }

private:
    std::string openProblem;
};
