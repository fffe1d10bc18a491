/*
 * Implements logout: after refusing any argument it asks the agent singleton to log off, prints a
 * line and returns kOk.
 */
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"

namespace cli {

const char* const kLogoutHelp =
    "Usage: sorvane-cli logout\n"
    "Forgets the saved session.\n"
    "Exit status: 0 signed out, 1 the profile could not be written (the reason on standard error).\n";

int logoutCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    SorvaneAgent::instance().logoff();
    std::cout << "Signed out\n";
    return kOk;
}

}  // namespace cli
