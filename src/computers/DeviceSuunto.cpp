/*
 * Drives the Suunto cable through ComDevice's serial port and opens it at construction with 2400
 * baud, 8 data bits, odd parity and 1 stop bit. open throws SVException when the port cannot be
 * opened or configured, and returns -7 when the control lines fail. Reads take one byte per call
 * and log each one.
 */
#include "computers/DeviceSuunto.h"

#include <utility>

#include "foundation/Logger.h"
#include "platform/SystemError.h"

namespace {

const int kReadIntervalMs = 65535;
const int kReadTotalMs = 10000;  // per byte
const int kOpenSettleMs = 100;
const int kWriteHoldMs = 200;  // RTS stays up this long after the flush

}  // namespace

DeviceSuunto::DeviceSuunto(std::string port) : DeviceSuunto(std::move(port), nullptr, nullptr) {}

DeviceSuunto::DeviceSuunto(std::string port, platform::SerialPortFactory factory, Sleeper sleeper)
    : ComDevice(std::move(port), std::move(factory), std::move(sleeper)) {
    open();
}

DeviceSuunto::~DeviceSuunto() {
    close();
}

int DeviceSuunto::open() {
    SV_LOG("INFO", "Opening %s", port.c_str());
    handle.reset();
    handle = open_port();
    if (!handle) {
        const std::string advice = open_advice();
        SV_THROW("ERROR", "%s%s%s", platform::describeError("Cannot open " + port, open_error).c_str(),
                 advice.empty() ? "" : ". ", advice.c_str());
    }
    platform::SerialPort::LineSettings line;
    line.baudRate = 2400;
    line.dataBits = 8;
    line.parity = platform::SerialPort::Parity::Odd;
    line.stopBits = 1;
    if (!handle->configure(line)) {
        // Taken before the handle is closed and dropped, so the message carries the
        // configuration's error.
        const int error = handle->error();
        handle->close();
        handle.reset();
        SV_THROW("ERROR", "%s", platform::describeError("Cannot configure " + port, error).c_str());
    }
    try {
        set_dtr(DTR_SET);
        set_rts(RTS_CLEAR);
        pause(kOpenSettleMs);
    } catch (const std::exception&) {
        handle->close();
        handle.reset();
        return -7;
    }
    return 0;
}

int DeviceSuunto::write_serial(unsigned char* data, int length) {
    return write_with_rts(data, length, kWriteHoldMs, true);
}

int DeviceSuunto::read_serial(unsigned char* buffer, unsigned int, int) {
    if (!handle) {
        const int result = open();
        // A reopen that throws passes the exception on; only the control-line failure comes back
        // here, as -7.
        if (result < 0) return result;
    }
    handle->setReadTimeouts(kReadIntervalMs, kReadTotalMs);
    // One byte per call, whatever length asks for; the caller loops for more.
    const long n = handle->read(buffer, 1);
    if (n <= 0) return -3;
    Logger::binary("READ", buffer, static_cast<unsigned int>(n));
    return 1;
}
