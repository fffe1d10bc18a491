#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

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

// The terminal's settings from before the prompt hid the echo. A signal that
// ends the program while the prompt waits puts them back first, or the shell
// would be left without echo.
termios g_savedTerminal{};
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndEnd(int number) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    (void)!write(STDERR_FILENO, "\n", 1);
    // The default action ends the program by this very signal, as the shell expects.
    signal(number, SIG_DFL);
    raise(number);
}

// Echo off on the terminal for its lifetime, with the ending signals caught so
// that they cannot leave it off.
class HiddenInput {
public:
    HiddenInput() {
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndEnd;
        sigemptyset(&action.sa_mask);
        for (int number : kEndingSignals) sigaddset(&action.sa_mask, number);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            // A signal the program was started to ignore stays ignored.
            sigaction(kEndingSignals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
        }
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        caught = true;
    }
    ~HiddenInput() {
        if (hidden) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        if (!caught) return;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    struct sigaction previous[std::size(kEndingSignals)]{};
    bool caught = false;
    bool hidden = false;
};

std::string readPassword() {
    std::string password;
    if (isTerminal(STDIN_FILENO)) {
        std::cerr << "Password: " << std::flush;
        {
            HiddenInput hide;
            std::getline(std::cin, password);
        }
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
