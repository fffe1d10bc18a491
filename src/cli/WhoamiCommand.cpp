/*
 * Implements whoami: it restores the saved session and prints nickname, id, expiry and an expired
 * flag as tab-separated lines. An expired session still returns kOk. Only a failed restore returns
 * kFailed, after printing the session problem when there is one.
 */
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"

namespace cli {

const char* const kWhoamiHelp =
    "Usage: sorvane-cli whoami\n"
    "Shows the signed-in diver: nickname, user id, when the session expires and whether it has.\n"
    "Exit status: 0 signed in (even if expired), 1 nobody is signed in.\n";

int whoamiCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    SorvaneAgent& agent = SorvaneAgent::instance();
    if (!agent.restore_login()) {
        const std::string problem = SorvaneAgent::sessionProblem();
        if (!problem.empty()) std::cerr << problem << "\n";
        std::cerr << "Not signed in\n";
        return kFailed;
    }
    std::cout << "nickname\t" << agent.getLogedUser() << "\n"
              << "id\t" << agent.getLogedUserId() << "\n"
              << "expires\t" << agent.getLoginExpiration() << "\n"
              << "expired\t" << (agent.isLoginExpired() ? "yes" : "no") << "\n";
    return kOk;
}

}  // namespace cli
