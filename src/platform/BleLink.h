#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A Bluetooth LE link to a dive computer: the serial-like GATT service it
// speaks through, one write characteristic and one notifying one.
class BleLink {
public:
    // The link went away (the computer was switched off, went out of range).
    struct Lost : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    virtual ~BleLink() = default;

    // The name the computer advertises, as its protocol may need it.
    virtual std::string name() const = 0;
    // The most one write carries (the link's MTU less 3).
    virtual std::size_t maxWrite() const = 0;
    // One packet of at most maxWrite() bytes, without response. Throws Lost.
    virtual void write(const unsigned char* data, std::size_t size) = 0;
    // The next notification; false when none came within `timeoutMs` (< 0:
    // wait as long as it takes). Throws Lost.
    virtual bool read(std::vector<unsigned char>& packet, int timeoutMs) = 0;
    // Forgets the notifications that came and were not read.
    virtual void purge() = 0;
    // A characteristic of the computer's, by its UUID in lower case; false
    // when it has none such. Throws Lost.
    virtual bool readCharacteristic(const std::string& uuid, std::vector<unsigned char>& value) = 0;
    virtual bool writeCharacteristic(const std::string& uuid, const std::vector<unsigned char>& value) = 0;
    // Ends the link; also after a failure. Idempotent.
    virtual void disconnect() = 0;
};

// What a Bluetooth LE computer's pairing needs from the diver and keeps: the
// access code it gave for this agent (16 bytes, per device address), and the
// PIN it shows on its screen while pairing.
struct BleCredentials {
    std::function<std::vector<unsigned char>(const std::string& address)> storedCode;
    std::function<void(const std::string& address, const std::vector<unsigned char>& code)> storeCode;
    std::function<std::string(const std::string& address)> pin;  // empty: none to give
};

// How a model's link is opened.
struct BleLinkHints {
    // The computer connects with a random address (Shearwater): tried so when
    // the adapter has not seen the device.
    bool randomAddress = false;
};

// Opens the link to the computer at `address` (AA:BB:CC:DD:EE:FF); throws
// with a clear message when it cannot.
using BleLinkOpener =
    std::function<std::unique_ptr<BleLink>(const std::string& address, const BleLinkHints& hints)>;
