/*
 * Serial-port device that opens its port through a replaceable factory, drives the RTS and DTR
 * lines, and writes half-duplex with RTS raised around the bytes. open_port hands the opened port
 * to its caller and remembers the system error for open_advice. close drops DTR and releases
 * handle, and the destructor runs close while the port is open.
 */
#include "computers/ComDevice.h"

#include <utility>

#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "platform/CableAccess.h"

ComDevice::ComDevice(std::string port_name, platform::SerialPortFactory factory, Sleeper sleeper)
    : Device(std::move(sleeper)),
      port(std::move(port_name)),
      factory_(factory ? std::move(factory) : platform::SerialPortFactory(platform::createSerialPort)) {}

ComDevice::~ComDevice() {
    if (handle) ComDevice::close();
}

void ComDevice::close() {
    SV_LOG("INFO", "Closing handle");
    // A DTR failure, including the throw on an already closed port, is only logged, so the handle
    // is still closed and released.
    try {
        set_dtr(DTR_CLEAR);
    } catch (const std::exception& e) {
        SV_LOG("WARNING", "Error caught while closing the COM port : %s", e.what());
    }
    if (handle && !handle->close()) SV_LOG("INFO", "Warning - Error closing COM Port");
    handle.reset();
}

void ComDevice::set_rts(RTSStatus s) {
    SV_LOG("DEBUG", "Changing RTS status to %d", static_cast<int>(s));
    if (!handle || !handle->setRts(s == RTS_SET)) throw SVException("Error setting RTS on COM Port");
}

void ComDevice::set_dtr(DTRStatus s) {
    SV_LOG("DEBUG", "Changing DTR status to %d", static_cast<int>(s));
    if (!handle || !handle->setDtr(s == DTR_SET)) throw SVException("Error setting DTR on COM Port");
}

std::unique_ptr<platform::SerialPort> ComDevice::open_port() {
    std::unique_ptr<platform::SerialPort> p = factory_();
    if (!p->open(port)) {
        open_error = p->error();
        return nullptr;
    }
    open_error = 0;
    return p;
}

std::string ComDevice::open_advice() const {
    return platform::cableAccessAdvice(port, open_error);
}

int ComDevice::write_with_rts(unsigned char* data, int length, int holdMs, bool dumpWrites) {
    set_rts(RTS_SET);
    bool ok = false;
    try {
        long written = 0;
        std::size_t sent = 0;
        if (length > 0) {
            written = handle->write(data, static_cast<std::size_t>(length));
            sent = handle->lastWritten();  // also what went out before a failure
        }
        // A zero length counts as success with nothing written; a negative length never does.
        ok = written == length;
        if (dumpWrites) Logger::binary("WRITE", data, static_cast<unsigned int>(sent));
        handle->flush();
        pause(holdMs);
    } catch (...) {
        // Never leave the line up: the interface could not answer.
        try {
            set_rts(RTS_CLEAR);
        } catch (...) {
        }
        throw;
    }
    set_rts(RTS_CLEAR);
    return ok ? 1 : 0;
}
