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

// Where the package installs that rule.
inline constexpr char kCableRulesFile[] = "/usr/lib/udev/rules.d/60-sorvane-agent.rules";

}  // namespace platform
