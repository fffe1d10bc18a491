/*
 * Implements forget: dive_marks::forget drops the marks kept for the --computer code and returns
 * how many went. A negative count means the profile could not be written, so the current
 * ProfileStore's error is shown and kFailed returned. Zero and positive counts both end with kOk,
 * differing only in the message.
 */
#include <iostream>

#include "agent/DiveMarkStore.h"
#include "agent/ProfileStore.h"
#include "cli/Cli.h"

namespace cli {

const char* const kForgetHelp =
    "Usage: sorvane-cli forget --computer CODE\n"
    "Forgets the newest dive that reached Sorvane (or a pending upload) from the computer, for every\n"
    "serial number seen with that driver code; the next download with --new-only reads every dive.\n"
    "Exit status: 0 done (also when there was nothing to forget), 1 the profile could not be written,\n"
    "2 usage error.\n";

int forgetCommand(const std::vector<std::string>& args) {
    Options options(args, {"computer"});
    options.noArguments();
    const std::string code = options.require("computer");
    const int dropped = dive_marks::forget(code);
    if (dropped < 0) {
        std::cerr << ProfileStore::current().lastError() << "; the mark of " << code << " is kept\n";
        return kFailed;
    }
    if (dropped == 0)
        std::cout << "No mark is kept for " << code << "\n";
    else
        std::cout << "Forgot the newest dive of " << code << " (" << dropped
                  << (dropped == 1 ? " mark" : " marks") << ")\n";
    return kOk;
}

}  // namespace cli
