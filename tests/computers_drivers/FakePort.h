#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "computers/Device.h"
#include "platform/SerialPort.h"

// What a recording serial port saw and what it is told to do. Port calls and
// the device's waits land in one timeline, so the order of RTS, write, flush
// and wait can be checked.
struct PortScript {
    std::vector<std::string> events;
    int openError = 0;       // errno the open fails with; 0 opens
    int configureError = 0;  // errno the settings are refused with
    bool rtsFails = false;
    bool dtrFails = false;
    bool writeFails = false;
    std::size_t writeFailsAfter = 0;  // bytes a failing write still sends
    bool closeFails = false;
    std::deque<unsigned char> input;  // what the other end has sent
    // The other end: called with every byte written, may queue input.
    std::function<void(const unsigned char*, std::size_t)> peer;
    bool rts = false;
    bool dtr = false;
    int opened = 0;  // ports currently open

    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    platform::SerialPortFactory factory();
    Device::Sleeper sleeper() {
        return [this](int ms) { events.push_back("sleep " + std::to_string(ms)); };
    }
    // The other end answers as the given device would: what it is written goes
    // to it, whatever it queues comes back.
    void answerWith(Device& device);
};

class FakePort : public platform::SerialPort {
public:
    explicit FakePort(PortScript& script) : s_(script) {}
    ~FakePort() override {
        if (open_) --s_.opened;
    }

    bool open(const std::string& name) override {
        s_.events.push_back("open " + name);
        if (s_.openError) return fail(s_.openError);
        open_ = true;
        ++s_.opened;
        return true;
    }
    bool close() override {
        s_.events.push_back("close");
        if (open_) --s_.opened;
        open_ = false;
        return s_.closeFails ? fail(5) : true;
    }
    bool isOpen() const override { return open_; }
    bool configure(const LineSettings& l) override {
        s_.events.push_back("configure " + std::to_string(l.baudRate) + " " + std::to_string(l.dataBits) +
                            (l.parity == Parity::Odd ? " odd " : " none ") + std::to_string(l.stopBits));
        return s_.configureError ? fail(s_.configureError) : true;
    }
    bool setReadTimeouts(int intervalMs, int totalMs) override {
        s_.events.push_back("timeouts " + std::to_string(intervalMs) + " " + std::to_string(totalMs));
        return true;
    }
    long read(unsigned char* buffer, std::size_t length) override {
        s_.events.push_back("read " + std::to_string(length));
        std::size_t n = 0;
        while (n < length && !s_.input.empty()) {
            buffer[n++] = s_.input.front();
            s_.input.pop_front();
        }
        return static_cast<long>(n);
    }
    long write(const unsigned char* data, std::size_t length) override {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (std::size_t i = 0; i < length; ++i) {
            hex += digits[data[i] >> 4];
            hex += digits[data[i] & 15];
        }
        if (s_.writeFails) {
            written_ = std::min(s_.writeFailsAfter, length);
            s_.events.push_back(written_ ? "write failed after " + hex.substr(0, 2 * written_)
                                         : "write failed");
            fail(5);
            return -1;
        }
        s_.events.push_back("write " + hex);
        written_ = length;
        if (s_.peer) s_.peer(data, length);
        return static_cast<long>(length);
    }
    std::size_t lastWritten() const override { return written_; }
    bool flush() override {
        s_.events.push_back("flush");
        return true;
    }
    bool purge() override {
        s_.events.push_back("purge");
        s_.input.clear();
        return true;
    }
    bool setRts(bool asserted) override {
        if (s_.rtsFails) return fail(25);
        s_.events.push_back(asserted ? "rts 1" : "rts 0");
        s_.rts = asserted;
        return true;
    }
    bool setDtr(bool asserted) override {
        if (s_.dtrFails) return fail(25);
        s_.events.push_back(asserted ? "dtr 1" : "dtr 0");
        s_.dtr = asserted;
        return true;
    }
    int error() const override { return error_; }

private:
    bool fail(int error) {
        error_ = error;
        return false;
    }

    PortScript& s_;
    bool open_ = false;
    int error_ = 0;
    std::size_t written_ = 0;
};

inline platform::SerialPortFactory PortScript::factory() {
    return [this] { return std::make_unique<FakePort>(*this); };
}

inline void PortScript::answerWith(Device& device) {
    peer = [this, &device](const unsigned char* data, std::size_t length) {
        std::vector<unsigned char> copy(data, data + length);
        device.write_serial(copy.data(), static_cast<int>(copy.size()));
        unsigned char byte = 0;
        while (device.read_serial(&byte, 1, 0) > 0) input.push_back(byte);
    };
}

// Keeps only the events that start with one of the prefixes.
inline std::vector<std::string> only(const std::vector<std::string>& events,
                                     const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& e : events)
        for (const std::string& p : prefixes)
            if (e.compare(0, p.size(), p) == 0) {
                out.push_back(e);
                break;
            }
    return out;
}
