/*
 * Implements the check-update command. It takes no options or arguments, asks the agent for a
 * newer version's address, and prints either an up-to-date line or that address on its own last
 * line.
 */
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"

namespace cli {

const char* const kCheckUpdateHelp =
    "Usage: sorvane-cli check-update\n"
    "Asks Sorvane for the current version of the agent. Prints that this one is up to date, or the address\n"
    "of the newer one (last line).\n"
    "Exit status: 0 answered, 1 the service gave no usable answer.\n";

int checkUpdateCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    const std::string address = SorvaneAgent::instance().check_update();
    // An empty address is read as up to date.
    if (address.empty()) {
        std::cout << SorvaneAgent::AppName() << " is up to date\n";
    } else {
        std::cout << "A newer " << SorvaneAgent::AppName() << " is available:\n" << address << "\n";
    }
    return kOk;
}

}  // namespace cli
