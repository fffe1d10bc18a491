// Writes the udev rule that lets the user at the desktop open the known
// cables, from the same table the port listing matches on.
//   sorvane-cable-rules OUTPUT
#include <cstdio>
#include <fstream>

#include "platform/KnownAdapters.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvane-cable-rules OUTPUT\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << "# SorvaneAgent: the user at the desktop may open the serial port of a\n"
           "# known dive computer cable, and the dive computers that are USB devices\n"
           "# themselves. The uaccess tag becomes an access list for\n"
           "# that user in 73-seat-late.rules, so this file's number stays below 73.\n"
           "# Written by the build from the agent's table of cables; do not edit.\n";
    const auto line = [&](const char* match, const char* vendor, const char* product) {
        out << match << ", ATTRS{idVendor}==\"" << vendor << "\", ATTRS{idProduct}==\"" << product
            << "\", TAG+=\"uaccess\"\n";
    };
    for (const platform::KnownAdapter& adapter : platform::kKnownAdapters) {
        out << "\n# " << adapter.description << "\n";
        line("SUBSYSTEM==\"tty\"", adapter.vendor, adapter.product);
    }
    // A USB HID computer is opened through its hidraw node (hidapi) or its
    // USB device node (libusb); a plain USB one through the latter.
    for (const platform::UsbDiveComputer& computer : platform::kUsbDiveComputers) {
        out << "\n# " << computer.name << (computer.hid ? " (USB HID)" : " (USB)") << "\n";
        if (computer.hid) line("SUBSYSTEM==\"hidraw\"", computer.vendor, computer.product);
        line("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\"", computer.vendor, computer.product);
    }
    out.close();
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
