/*
 * Keeps each Bluetooth LE computer's 16-byte access code in the profile as 32 upper-case
 * hexadecimal digits, under a protected entry named from the device address. stored reads and
 * parses the entry, store checks the size and writes it inside one profile edit, and credentials
 * wraps both in the callbacks the link uses, together with the PIN prompt. A code that cannot be
 * parsed reads as none, and a code that cannot be kept is only logged by those callbacks.
 */
#include "agent/BleAccessCodes.h"

#include <cctype>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "platform/DataProtection.h"

namespace ble_access_codes {

namespace {

constexpr char kPrefix[] = "ble_access_code_";
constexpr std::size_t kCodeSize = 16;
const char kHex[] = "0123456789ABCDEF";

// Accepts either case; -1 for any other character.
int hexDigit(char c) {
    const int u = std::toupper(static_cast<unsigned char>(c));
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

std::string hexText(const std::vector<unsigned char>& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace

// Only hexadecimal digits are kept, upper-cased, so separators and case in the address do not
// change the entry: "0a:1B" gives the suffix "0A1B".
std::string key(const std::string& address) {
    std::string digits;
    for (char c : address)
        if (hexDigit(c) >= 0) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return kPrefix + digits;
}

bool parseCode(const std::string& hex, std::vector<unsigned char>& code) {
    if (hex.size() != 2 * kCodeSize) return false;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    // `code` is assigned only after every pair parsed, so a rejected text leaves the caller's
    // vector as it was.
    code = out;
    return true;
}

std::vector<unsigned char> stored(const std::string& address) {
    std::vector<unsigned char> code;
    const std::string text = ProfileStore::current().readSecure(key(address));
    // An empty entry means no code and is not logged; only text that fails to parse is.
    if (!text.empty() && !parseCode(text, code))
        Logger::append("The access code kept for " + address + " is not one; the computer pairs again");
    return code;
}

bool store(const std::string& address, const std::vector<unsigned char>& code, std::string* error) {
    if (code.size() != kCodeSize) {
        if (error) *error = "An access code has 16 bytes (32 hexadecimal digits)";
        return false;
    }
    bool sealed = false;
    // `sealed` is set inside the edit because writeSecure can fail while the edit itself still
    // writes; both must hold for success.
    const bool written = ProfileStore::current().edit(
        [&](ProfileStore::Edit& edit) { sealed = edit.writeSecure(key(address), hexText(code)); });
    if (written && sealed) return true;
    if (error)
        *error = written ? "The access code cannot be protected, so it was not kept: " +
                               platform::protectionKeyProblem()
                         : "The profile cannot be written: " + ProfileStore::current().lastError();
    return false;
}

BleCredentials credentials(std::function<std::string(const std::string& address)> askPin) {
    BleCredentials out;
    out.storedCode = [](const std::string& address) { return stored(address); };
    out.storeCode = [](const std::string& address, const std::vector<unsigned char>& code) {
        std::string error;
        if (!store(address, code, &error))
            Logger::append("The access code of " + address + " was not kept: " + error);
    };
    out.pin = std::move(askPin);
    return out;
}

}  // namespace ble_access_codes
