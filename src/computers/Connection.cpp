/*
 * Turns a connection name into a Connection and back. parseConnection tries the USB prefixes
 * first, then the Bluetooth ones, and keeps any other text as a serial port. A name that carries a
 * USB or Bluetooth prefix but is malformed throws instead of falling through to the serial case.
 * name() writes the parsed fields back in one spelling.
 */
#include "computers/Connection.h"

#include <cctype>
#include <cstdio>

#include "foundation/Logger.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool hexDigits(const std::string& text, std::size_t from, std::size_t count) {
    // A range running past the end counts as not hex, so the loop never indexes outside the text.
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// "VID:PID", each four hexadecimal digits.
bool usbIds(const std::string& text, unsigned int& vid, unsigned int& pid) {
    if (text.size() != 9 || text[4] != ':' || !hexDigits(text, 0, 4) || !hexDigits(text, 5, 4)) return false;
    // The form is already checked, so stoul cannot throw here: "1493:0030" gives vid 0x1493 and
    // pid 0x0030.
    vid = static_cast<unsigned int>(std::stoul(text.substr(0, 4), nullptr, 16));
    pid = static_cast<unsigned int>(std::stoul(text.substr(5, 4), nullptr, 16));
    return true;
}

// "AA:BB:CC:DD:EE:FF" in either case; upper case in `address`.
bool bluetoothAddress(const std::string& text, std::string& address) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i) {
        // Characters 2, 5, 8, 11 and 14 must be colons, and every other one a hex digit.
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    address.clear();
    for (const char c : text) address += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
}

}  // namespace

std::string Connection::name() const {
    char ids[16];
    // Lower-case hex with four digits each, so vid 0x1493 and pid 0x30 give ":1493:0030"; when
    // both are zero only the bare prefix is written.
    std::snprintf(ids, sizeof ids, ":%04x:%04x", vid, pid);
    switch (transport) {
        case TRANSPORT_USBHID:
            return std::string("usbhid") + (vid || pid ? ids : "");
        case TRANSPORT_USB:
            return std::string("usb") + (vid || pid ? ids : "");
        case TRANSPORT_BLUETOOTH:
            return "bt:" + address;
        case TRANSPORT_BLE:
            return "ble:" + address;
        default:
            return port;
    }
}

Connection parseConnection(const std::string& name) {
    Connection c;
    // "usbhid" is tried before "usb" because it also starts with "usb" and would otherwise be read
    // as usb followed by "hid" and rejected. Any name starting with "usb" is a USB connection or
    // an error, never a port.
    for (const auto& [prefix, transport] :
         {std::pair<const char*, unsigned int>{"usbhid", TRANSPORT_USBHID}, {"usb", TRANSPORT_USB}}) {
        if (!startsWith(name, prefix)) continue;
        const std::string rest = name.substr(std::char_traits<char>::length(prefix));
        c.transport = transport;
        if (rest.empty()) return c;
        if (rest[0] == ':' && usbIds(rest.substr(1), c.vid, c.pid)) return c;
        SV_THROW("ERROR",
                 "'%s' is no %s connection: write %s for the model's first device, or %s:VID:PID with four "
                 "hexadecimal digits each, like %s:1493:0030",
                 name.c_str(), prefix, prefix, prefix, prefix);
    }
    for (const auto& [prefix, transport] :
         {std::pair<const char*, unsigned int>{"bt", TRANSPORT_BLUETOOTH}, {"ble", TRANSPORT_BLE}}) {
        // Only the bare prefix or the prefix with a colon counts, so "btfoo" stays a serial port.
        // The length check below keeps substr from starting past the end of a bare "bt" or "ble".
        if (name != prefix && !startsWith(name, (std::string(prefix) + ":").c_str())) continue;
        c.transport = transport;
        if (name.size() > std::char_traits<char>::length(prefix) &&
            bluetoothAddress(name.substr(std::char_traits<char>::length(prefix) + 1), c.address))
            return c;
        SV_THROW("ERROR",
                 "'%s' is no Bluetooth connection: write %s: and the device's address, six pairs of hexadecimal "
                 "digits separated by colons, like %s:00:80:25:4A:1B:2C",
                 name.c_str(), prefix, prefix);
    }
    // Any other name, even none, is the driver's port as it always was.
    c.port = name;
    return c;
}
