/*
 * Defaults of the Computer base class, which has no download of its own, plus helpers that build
 * the messages and transport lists the drivers and front ends share.
 */
#include "computers/Computer.h"

#include "computers/ComDevice.h"

int Computer::_get_all_dives(std::string&) {
    return -1;
}

int Computer::_dump(std::string&) {
    return -1;
}

Computer::~Computer() = default;

ComputerStatus Computer::get_status() {
    return ComputerStatus(0, 0, 0, 0);
}

void Computer::cancel() {}

std::string transportNames(unsigned int transports) {
    static const char* const names[] = {"serial", "usb", "usbhid", "irda", "bluetooth", "ble"};
    std::string text;
    // Example: transports 0x30 gives "bluetooth,ble". Bits above the sixth are ignored, and 0
    // gives an empty string.
    for (unsigned int bit = 0; bit < 6; ++bit) {
        if (!(transports & (1u << bit))) continue;
        if (!text.empty()) text += ",";
        text += names[bit];
    }
    return text;
}

std::string noAnswerText(const std::string& port) {
    return "No answer from the dive computer on " + port + ": is it connected and in its transfer mode?";
}

std::string deviceName(const Device& device) {
    // Only a ComDevice has a port name to show.
    const auto* port = dynamic_cast<const ComDevice*>(&device);
    return port ? port->port_name() : std::string("the given device");
}

std::string reconnectText(int n, int tries) {
    return "Link lost, reconnecting (" + std::to_string(n) + " of " + std::to_string(tries) + ")\u2026";
}
