/*
 * A scripted Device for tests: every write is recorded in writes, reads are served from the input
 * deque, and each write can add more input, either from a device placed behind it or through the
 * onWrite hook. Tests queue replies with play before the driver reads, then check writes, sleeps
 * and the counters. The callable given to the base stores each value it is called with in sleeps.
 */
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "computers/Device.h"
#include "foundation/SVException.h"

// A device that plays bytes: records every write, answers from its input
// queue, and may react to writes (or pass them to a device behind it).
class PlayDevice : public Device {
public:
    explicit PlayDevice(Device* behind = nullptr)
        : Device([this](int ms) { sleeps.push_back(ms); }), behind_(behind) {}

    int open() override {
        ++opens;
        return openResult;
    }
    void close() override { ++closes; }
    int write_serial(unsigned char* data, int length) override {
        writes.emplace_back(data, data + length);
        if (behind_) {
            behind_->write_serial(data, length);
            // After the write is forwarded, everything the device behind has ready is moved into
            // input one byte at a time with a zero timeout argument, until its read returns 0 or
            // less.
            unsigned char byte = 0;
            while (behind_->read_serial(&byte, 1, 0) > 0) input.push_back(byte);
        }
        // The hook runs after those replies are queued, so writes.back() is this write and
        // anything it plays goes after them.
        if (onWrite) onWrite(*this, writes.back());
        return length;
    }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        ++reads;
        if (input.empty()) {
            // An empty queue gives -1, or an SVException when throwWhenEmpty is set; reads counts
            // the call either way.
            if (throwWhenEmpty) throw SVException("Error while reading Mares device");
            return -1;
        }
        unsigned int n = 0;
        // Hands out at most length bytes: with 5 queued and a request for 13, it returns 5 and
        // leaves the rest of buffer untouched.
        while (n < length && !input.empty()) {
            buffer[n++] = input.front();
            input.pop_front();
        }
        return static_cast<int>(n);
    }

    void play(const std::vector<unsigned char>& bytes) {
        input.insert(input.end(), bytes.begin(), bytes.end());
    }
    void play(const std::string& text) { input.insert(input.end(), text.begin(), text.end()); }

    // at() throws std::out_of_range for an index past the recorded writes.
    std::string writtenText(std::size_t i) const {
        return std::string(writes.at(i).begin(), writes.at(i).end());
    }

    std::vector<std::vector<unsigned char>> writes;
    std::deque<unsigned char> input;
    std::function<void(PlayDevice&, const std::vector<unsigned char>&)> onWrite;
    std::vector<int> sleeps;
    bool throwWhenEmpty = false;
    int openResult = 0;
    int opens = 0;
    int closes = 0;
    int reads = 0;

private:
    Device* behind_;
};
