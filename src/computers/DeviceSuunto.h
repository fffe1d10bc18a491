#pragma once

#include <string>

#include "computers/ComDevice.h"

// The Suunto cable: 2400 baud, 8 data bits, odd parity, 1 stop bit. Half duplex:
// the interface answers only once RTS is cleared again.
class DeviceSuunto : public ComDevice {
public:
    // Opens the port at once; throws SVException when it cannot be opened.
    explicit DeviceSuunto(std::string port);
    DeviceSuunto(std::string port, platform::SerialPortFactory factory, Sleeper sleeper);
    ~DeviceSuunto() override;

    int open() override;
    int write_serial(unsigned char* data, int length) override;
    // Reads one byte, whatever length asks for: 1, or -3 when none came in 10 s.
    int read_serial(unsigned char* buffer, unsigned int length, int wait) override;
};
