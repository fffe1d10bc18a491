/*
 * Drives the Mares cable through ComDevice's serial port. open sets 9600 baud 8N1, purges the
 * line, then raises DTR and lowers RTS; writes go through write_with_rts; reads reopen a missing
 * port first. A failed open leaves handle null and its reason in openProblem, so the constructor
 * never throws.
 */
#include "computers/DeviceMares.h"

#include <utility>

#include "foundation/Logger.h"
#include "platform/SystemError.h"

namespace {

const int kReadIntervalMs = 65535;
const int kReadTotalMs = 2000;  // per read call
const int kOpenSettleMs = 100;
const int kWriteHoldMs = 300;  // RTS stays up this long after the flush

}  // namespace

DeviceMares::DeviceMares(std::string port) : DeviceMares(std::move(port), nullptr, nullptr) {}

DeviceMares::DeviceMares(std::string port, platform::SerialPortFactory factory, Sleeper sleeper)
    : ComDevice(std::move(port), std::move(factory), std::move(sleeper)) {
    SV_LOG("DEBUG", "Creating DeviceMares on %s", this->port.c_str());
    // The result is ignored; a failure shows when read_serial finds no handle and opens again.
    open();
}

DeviceMares::~DeviceMares() {
    close();
}

int DeviceMares::open() {
    SV_LOG("INFO", "Opening %s", port.c_str());
    // Drops any earlier handle first, so a reopen never keeps two.
    handle.reset();
    handle = open_port();
    if (!handle) {
        const std::string reason = platform::describeError("Cannot open " + port, open_error);
        SV_LOG("INFO", "%s", reason.c_str());
        const std::string advice = open_advice();
        openProblem = advice.empty() ? reason : reason + ". " + advice;
        return -5;
    }
    platform::SerialPort::LineSettings line;
    line.baudRate = 9600;
    line.dataBits = 8;
    line.parity = platform::SerialPort::Parity::None;
    line.stopBits = 1;
    if (!handle->configure(line)) {
        openProblem = platform::describeError("Cannot configure " + port, handle->error());
        SV_LOG("INFO", "%s", openProblem.c_str());
        handle->close();
        handle.reset();
        return -6;
    }
    // Discards whatever was pending on the line before the control lines change.
    handle->purge();
    try {
        set_dtr(DTR_SET);
        set_rts(RTS_CLEAR);
        pause(kOpenSettleMs);
    } catch (const std::exception&) {
        handle->close();
        handle.reset();
        openProblem = "Cannot set the control lines (DTR and RTS) of " + port;
        return -7;
    }
    openProblem.clear();
    return 0;
}

int DeviceMares::write_serial(unsigned char* data, int length) {
    return write_with_rts(data, length, kWriteHoldMs, false);
}

int DeviceMares::read_serial(unsigned char* buffer, unsigned int length, int) {
    if (!handle) {
        const int result = open();
        if (result < 0) {
            // Only a port that could not be opened at all gets the advice; -6 and -7 report their
            // code alone.
            const std::string advice = result == -5 ? open_advice() : std::string();
            SV_THROW("ERROR", "Error while opening device : %d%s%s", result, advice.empty() ? "" : " ",
                     advice.c_str());
        }
    }
    handle->setReadTimeouts(kReadIntervalMs, kReadTotalMs);
    const long n = handle->read(buffer, length);
    // A read of one byte or more comes back as 1. None within the timeouts set above throws.
    if (n >= 1) return 1;
    SV_THROW("ERROR", "Error while reading Mares device");
}
