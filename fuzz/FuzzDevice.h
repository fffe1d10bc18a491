#pragma once

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "computers/Device.h"
#include "foundation/SVException.h"

// A cable whose far end plays the fuzz input, byte after byte, whatever was
// asked for. Waits cost nothing.
class FuzzDevice : public Device {
public:
    FuzzDevice(const std::uint8_t* data, std::size_t size, bool throwWhenEmpty = false)
        : Device([](int) {}), data_(data), size_(size), throw_(throwWhenEmpty) {}

    int open() override { return 0; }
    void close() override {}
    int write_serial(unsigned char*, int length) override { return length; }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (at_ >= size_) {
            // Like the Mares cable on a timeout; the others report -1.
            if (throw_) throw SVException("Error while reading Mares device");
            return -1;
        }
        unsigned int n = 0;
        while (n < length && at_ < size_) buffer[n++] = data_[at_++];
        return static_cast<int>(n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool throw_;
};
