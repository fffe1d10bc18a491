#pragma once

#include <memory>
#include <string>

#include "computers/Device.h"
#include "platform/SerialPort.h"

enum RTSStatus { RTS_SET = 0, RTS_CLEAR = 1 };
enum DTRStatus { DTR_SET = 0, DTR_CLEAR = 1 };

// A device on a real serial port: owns the port and its RTS and DTR lines.
class ComDevice : public Device {
public:
    // No factory means the system's serial port.
    ComDevice(std::string port, platform::SerialPortFactory factory, Sleeper sleeper);
    ~ComDevice() override;

    void close() override;

    // Throw SVException when the line cannot be set (also when the port is closed).
    void set_rts(RTSStatus s);
    void set_dtr(DTRStatus s);

    bool is_open() const { return handle != nullptr; }
    const std::string& port_name() const { return port; }

protected:
    // A new port object opened on the port name; null with the system error in
    // open_error when it cannot be opened.
    std::unique_ptr<platform::SerialPort> open_port();
    // The sentence for the user about the last failed open, empty if none.
    std::string open_advice() const;
    // Half-duplex write: RTS up from just before the bytes until holdMs after the
    // flush, and down again whatever happens. 1 when every byte went out, else 0;
    // with dumpWrites the bytes sent go to the log's dumps as "WRITE".
    int write_with_rts(unsigned char* data, int length, int holdMs, bool dumpWrites);

    std::unique_ptr<platform::SerialPort> handle;  // null while the port is closed
    std::string port;
    int open_error = 0;

private:
    platform::SerialPortFactory factory_;
};
