#include <iostream>

#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kPortsHelp =
    "Usage: sorvane-cli ports\n"
    "Lists the serial ports present now, one per line: name and adapter description, separated by a tab.\n";

int portsCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    const auto factory = makeFactory();
    for (const auto& [name, description] : factory->allPorts())
        std::cout << name << '\t' << description << '\n';
    return kOk;
}

}  // namespace cli
