#pragma once

#include <string>
#include <vector>

namespace platform {

struct PortEntry {
    std::string name;         // what the serial port is opened with, e.g. /dev/ttyUSB0
    std::string description;  // the adapter as the support lists name it, or empty
    std::string vendorId;     // USB ids in lower-case hex, empty when not a USB adapter
    std::string productId;
    std::string serial;  // the adapter's serial number, when known
    std::string driver;  // the kernel driver, e.g. pl2303, when known
};

// The serial ports present now, in a stable order (by name, numbers compared
// as numbers). Linux: from udev when it runs and the device tree is the
// system's own, else read from <sysfsRoot>/class/tty (ttys with a device);
// built-in "platform" UARTs are left out; names are <devRoot>/<tty>. Throws
// SVException when the ports cannot be listed at all.
std::vector<PortEntry> listSerialPorts(const std::string& sysfsRoot = "/sys",
                                       const std::string& devRoot = "/dev");

// The same, read from the sysfs tree only.
std::vector<PortEntry> listSerialPortsSysfs(const std::string& sysfsRoot, const std::string& devRoot);
// The same, from udev's device database.
std::vector<PortEntry> listSerialPortsUdev();

// Whether udev can list the ports of this device tree and tell when they
// change; when not, `why` gets the reason in a few words.
bool udevUsable(const std::string& sysfsRoot, const std::string& devRoot, std::string* why = nullptr);

// The description a known USB adapter (vendor:product, lower-case hex) carries on
// Windows, which the support lists name; empty for an unknown adapter.
std::string knownAdapterDescription(const std::string& vendorId, const std::string& productId);

// A dive computer that is a USB device itself, present now.
struct UsbComputerEntry {
    std::string connection;  // usbhid:VID:PID or usb:VID:PID
    std::string name;        // e.g. "Suunto EON Steel"
};

// The USB dive computers of the known table that are plugged in now, read
// from <sysfsRoot>/bus/usb/devices, in connection order.
std::vector<UsbComputerEntry> listUsbComputers(const std::string& sysfsRoot = "/sys");

// ttyUSB2 before ttyUSB10.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace platform
