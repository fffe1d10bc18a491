#include <iostream>

#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kPortsHelp =
    "Usage: sorvane-cli ports\n"
    "Lists the serial ports present now, one per line: name and adapter description, separated by a tab;\n"
    "then the dive computers plugged in as USB devices themselves: their connection (usbhid:VID:PID or\n"
    "usb:VID:PID, for --port) and name.\n";

int portsCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    const auto factory = makeFactory();
    for (const auto& [name, description] : factory->allPorts())
        std::cout << name << '\t' << description << '\n';
    for (const platform::UsbComputerEntry& computer : factory->usbComputers())
        std::cout << computer.connection << '\t' << computer.name << '\n';
    return kOk;
}

}  // namespace cli
