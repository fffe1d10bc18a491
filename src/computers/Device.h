#pragma once

#include <functional>

// The byte channel the own drivers talk through: a serial port or an emulator.
class Device {
public:
    // Takes the milliseconds to wait. The protocols' waits go through it so that
    // tests can record them instead of sleeping.
    using Sleeper = std::function<void(int milliseconds)>;

    // No sleeper means the real one.
    explicit Device(Sleeper sleeper = nullptr);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // 0 on success, a negative code otherwise.
    virtual int open() = 0;
    virtual void close() = 0;
    // Nonzero when the bytes were written.
    virtual int write_serial(unsigned char* data, int length) = 0;
    // Positive when bytes were read, negative when not. The third argument is
    // the caller's hint and plays no part.
    virtual int read_serial(unsigned char* buffer, unsigned int length, int wait) = 0;
    virtual ~Device();

    // Blocks the calling thread for a wait the protocol asks for.
    void pause(int milliseconds);

private:
    Sleeper sleeper_;
};
