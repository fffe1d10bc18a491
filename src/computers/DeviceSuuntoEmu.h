#pragma once

#include <vector>

#include "computers/Device.h"

// A Suunto Vyper behind its cable, answering from canned bytes: the model
// query at 0x24 and one dive.
class DeviceSuuntoEmu : public Device {
public:
    explicit DeviceSuuntoEmu(Sleeper sleeper = nullptr);

    int open() override;
    void close() override;
    // Queues the answer to the command; always returns length.
    int write_serial(unsigned char* command, int length) override;
    // Up to length bytes from the queue: how many, or -1 when it was empty.
    int read_serial(unsigned char* buffer, unsigned int length, int wait) override;

private:
    std::vector<unsigned char> answers;
};
