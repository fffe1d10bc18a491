#pragma once

#include <string>
#include <vector>

namespace platform {

struct PortEntry {
    std::string name;         // what the serial port is opened with, e.g. /dev/ttyUSB0
    std::string description;  // the adapter as the support lists name it, or empty
};

// The serial ports present now, in a stable order (by name, numbers compared
// as numbers). Linux: ttys with a device under <sysfsRoot>/class/tty, built-in
// "platform" UARTs left out; names are <devRoot>/<tty>. Throws SVException when
// the tty class cannot be read at all.
std::vector<PortEntry> listSerialPorts(const std::string& sysfsRoot = "/sys",
                                       const std::string& devRoot = "/dev");

// The description a known USB adapter (vendor:product, lower-case hex) carries on
// Windows, which the support lists name; empty for an unknown adapter.
std::string knownAdapterDescription(const std::string& vendorId, const std::string& productId);

}  // namespace platform
