#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// A serial port as the dive-computer cables need it: raw 8-bit bytes, no flow
// control, the modem lines driven by hand. One implementation per system.
class SerialPort {
public:
    enum class Parity { None, Odd };

    struct LineSettings {
        int baudRate = 9600;
        int dataBits = 8;
        Parity parity = Parity::None;  // Odd also turns parity checking of input on
        int stopBits = 1;
    };

    virtual ~SerialPort() = default;

    // Opens the named port (the name is the system's path, used unchanged) for
    // this process alone. False with error() set when it cannot be had.
    virtual bool open(const std::string& name) = 0;
    // Releases the port; false when the system reported a failure (it is
    // released all the same).
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;

    // Applies the line settings in raw mode; every setting not named here keeps
    // the port's value. False with error() set when the port refuses them.
    virtual bool configure(const LineSettings& settings) = 0;
    // Read timeouts in milliseconds: the longest gap between two bytes, and the
    // longest a whole read may take.
    virtual bool setReadTimeouts(int intervalMs, int totalMs) = 0;

    // Reads until length bytes have come or a timeout has passed: the number of
    // bytes read (0 when none came in time; those that came before a failure),
    // or -1 with error() set on a failure before any byte.
    virtual long read(unsigned char* buffer, std::size_t length) = 0;
    // Writes every byte: the number written, or -1 with error() set on a failure.
    virtual long write(const unsigned char* data, std::size_t length) = 0;
    // The bytes the last write put out, also when it failed part way.
    virtual std::size_t lastWritten() const = 0;
    // Waits until every written byte has left the port.
    virtual bool flush() = 0;
    // Drops what is waiting in both directions.
    virtual bool purge() = 0;

    virtual bool setRts(bool asserted) = 0;
    virtual bool setDtr(bool asserted) = 0;

    // The system's error number of the last failed call.
    virtual int error() const = 0;
};

using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;

// The serial port of this system.
std::unique_ptr<SerialPort> createSerialPort();

// What the user can do about an open that failed with the given error number,
// as one or two sentences: join the port's group. Empty when there is nothing
// to suggest, also when the group would not help (root's group, or a group
// that may not read and write the port).
std::string serialOpenAdvice(const std::string& name, int error);

}  // namespace platform
