#include <termios.h>
#include <unistd.h>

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

namespace {

std::string readPassword() {
    std::string password;
    if (isTerminal(STDIN_FILENO)) {
        std::cerr << "Password: " << std::flush;
        termios saved{};
        const bool canHide = tcgetattr(STDIN_FILENO, &saved) == 0;
        if (canHide) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::getline(std::cin, password);
        if (canHide) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    } else {
        std::getline(std::cin, password);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace

int loginCommand(const std::vector<std::string>& args) {
    Options options(args, {"email"});
    options.noArguments();
    const std::string email = options.require("email");
    const std::string password = readPassword();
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
