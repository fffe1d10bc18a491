/*
 * Implements login. The e-mail comes from --email and the password from readSecretLine, never from
 * the arguments. An empty password is thrown as an SVException. A refused sign-in prints the
 * agent's errors and returns kFailed, and success prints the user name and id the agent now holds.
 */
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"
#include "foundation/SVException.h"

namespace cli {

const char* const kLoginHelp =
    "Usage: sorvane-cli login --email ADDRESS\n"
    "Signs in to Sorvane and keeps the session, protected, in the profile.\n"
    "The password is asked on the terminal without echo, or read as one line from standard input when that\n"
    "is not a terminal; it is never taken from the command line.\n"
    "Exit status: 0 signed in, 1 refused (the reason on standard error), 2 usage error.\n";

int loginCommand(const std::vector<std::string>& args) {
    Options options(args, {"email"});
    options.noArguments();
    const std::string email = options.require("email");
    const std::string password = readSecretLine("Password: ");
    if (password.empty()) throw SVException("No password given");
    SorvaneAgent& agent = SorvaneAgent::instance();
    if (!agent.login_email(email, password)) {
        std::cerr << agent.getErrors() << "\n";
        return kFailed;
    }
    std::cout << "Signed in as " << agent.getLogedUser() << " (user id " << agent.getLogedUserId() << ")\n";
    return kOk;
}

}  // namespace cli
