#pragma once
// The USB adapters of the supported computers' cables, with the description
// each carries on Windows, which the support lists name. The port listing
// matches on it, and the build writes the udev rule that lets the user at the
// desktop open these cables from the same table, so the two cannot drift.

namespace platform {

struct KnownAdapter {
    const char* vendor;   // USB vendor id, four lower-case hex digits
    const char* product;  // USB product id, likewise
    const char* description;
};

inline constexpr KnownAdapter kKnownAdapters[] = {
    {"0403", "f680", "Suunto USB Serial Port"},
    {"067b", "2303", "Prolific USB-to-Serial Comm Port"},
    {"10c4", "ea60", "Silicon Labs CP210x USB to UART Bridge"},
    {"0403", "f460", "2002 Design, Inc. USB Download Interface"},
    {"ffff", "0005", "ICON HD COM"},
};

// Dive computers that are USB devices themselves (no cable with a serial
// port): libdivecomputer opens them through USB HID (hidapi's hidraw nodes, or
// libusb) or plain USB (libusb). The rule gives the user at the desktop their
// device nodes too.
struct UsbDiveComputer {
    const char* vendor;   // four lower-case hex digits
    const char* product;
    const char* name;
    bool hid;  // USB HID; otherwise plain USB
};

inline constexpr UsbDiveComputer kUsbDiveComputers[] = {
    {"1493", "0030", "Suunto EON Steel", true},
    {"1493", "0033", "Suunto EON Core", true},
    {"1493", "0035", "Suunto D5", true},
    {"1493", "0036", "Suunto EON Steel Black", true},
    {"2e6c", "3201", "Scubapro G2", true},
    {"2e6c", "3211", "Scubapro G2 Console", true},
    {"2e6c", "4201", "Scubapro G2 HUD", true},
    {"c251", "2006", "Scubapro Aladin Square", true},
    {"0471", "0888", "Atomic Aquatics Cobalt", false},
};

// Where the package installs that rule.
inline constexpr char kCableRulesFile[] = "/usr/lib/udev/rules.d/60-sorvane-agent.rules";

}  // namespace platform
