#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/BleLink.h"

// The access codes Bluetooth LE computers gave this agent when they were
// paired, kept per device address in the profile, protected like the session:
// whoever holds a code downloads the computer without its PIN.
namespace ble_access_codes {

// The profile entry of a device's code: "ble_access_code_" + the address's
// twelve hexadecimal digits, upper case.
std::string key(const std::string& address);

// 32 hexadecimal digits (either case) to 16 bytes; false for anything else.
bool parseCode(const std::string& hex, std::vector<unsigned char>& code);

// The stored code, empty when none (or when it cannot be read: the computer
// then pairs again).
std::vector<unsigned char> stored(const std::string& address);
// Stores the code; false with the reason in `error` when the profile cannot hold it.
bool store(const std::string& address, const std::vector<unsigned char>& code, std::string* error = nullptr);

// What the download's link needs: the stored codes, new ones kept, and the
// PIN the computer shows while pairing, asked through `askPin` (empty: none given).
BleCredentials credentials(std::function<std::string(const std::string& address)> askPin);

}  // namespace ble_access_codes
