#pragma once

#include <string>
#include <vector>

#include "computers/Device.h"

// A Mares M2 behind its cable, answering every memory read from a canned image.
class DeviceMaresEmu : public Device {
public:
    static constexpr int MEMORY_BYTES = 45000;

    explicit DeviceMaresEmu(Sleeper sleeper = nullptr);

    int open() override;
    void close() override;
    // Queues the answer to a read command "<51LLHHCCSS>"; always returns length.
    int write_serial(unsigned char* command, int length) override;
    // Up to length bytes from the queue: how many, or -1 when it was empty.
    int read_serial(unsigned char* buffer, unsigned int length, int wait) override;

    int last_address() const { return address; }
    const std::string& image() const { return memory; }

private:
    std::vector<unsigned char> answers;
    int address = 0;
    std::string memory;  // byte n at characters 2n and 2n+1
    unsigned char hex_value[256];
};
