/*
 * Shared helpers for the sorvane-cli commands: option parsing, signal handling while a job runs, a
 * progress line redrawn on standard error, and prompting for secrets without echo. runDownload
 * ties several of them together. The driver runs on a worker thread while the calling thread polls
 * its status every 100 ms, draws progress, reports reconnects, and turns Ctrl-C into a driver
 * cancel under an InterruptGuard. HiddenInput and InterruptGuard each save the previous signal
 * actions, put them back when they end, and leave ignored signals ignored. bluetoothOptions keeps
 * the --pin in file state that askPin returns later, so it must run before the connection asks for
 * a PIN.
 */
#include "cli/Cli.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <thread>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "computers/Computer.h"
#include "computers/ComputerFactory.h"
#include "computers/Connection.h"
#include "agent/BleAccessCodes.h"
#include "foundation/SVException.h"

namespace cli {

// Walks the arguments once. Anything not starting with "--" is positional, and "--name=value"
// splits at the first '='. A flag is stored as an empty string; a valued option takes its inline
// value or consumes the next argument. Example: {"--port", "/dev/ttyUSB0", "x"} gives
// values["port"] = "/dev/ttyUSB0" and rest {"x"}. A repeated option keeps its last value. An
// unknown name, or a flag given "=value" that is not also valued, is a UsageError.
Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                 const std::vector<std::string>& flags) {
    const auto isIn = [](const std::vector<std::string>& list, const std::string& name) {
        for (const auto& v : list)
            if (v == name) return true;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            rest.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        const std::size_t eq = name.find('=');
        const bool inlineValue = eq != std::string::npos;
        if (inlineValue) value = name.substr(eq + 1), name = name.substr(0, eq);
        if (isIn(flags, name) && !inlineValue) {
            values[name] = "";
        } else if (isIn(valued, name)) {
            if (!inlineValue) {
                // A valued option that is the last argument has nothing left to take.
                if (i + 1 >= args.size()) throw UsageError{"option --" + name + " needs a value"};
                value = args[++i];
            }
            values[name] = value;
        } else {
            throw UsageError{"unknown option --" + name};
        }
    }
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

void Options::noArguments() const {
    if (!rest.empty()) throw UsageError{"unexpected argument " + rest.front()};
}

// An option given with an empty value counts as missing, so --computer= fails just like an absent
// --computer.
std::string Options::require(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) throw UsageError{"--" + name + " is required"};
    return it->second;
}

bool isTerminal(int fd) {
    return isatty(fd) == 1;
}

namespace {

// Written by the signal handler and read by the polling loop through interrupted(); being atomic,
// the handler's write is seen by the thread that polls.
std::atomic<bool> g_interrupted{false};

// Ctrl-C, kill, and a closed terminal: each lets the job end as it must.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onInterrupt(int) {
    g_interrupted = true;
}

}  // namespace

// The heap array is value-initialised with one saved action per ending signal. The flag is reset
// so that an interrupt seen under an earlier guard does not carry over into this one.
InterruptGuard::InterruptGuard() : previous(new struct sigaction[std::size(kEndingSignals)]()) {
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        // The old action is read before anything is replaced, so the destructor can restore it and
        // the ignore test below can see it.
        sigaction(kEndingSignals[i], nullptr, &previous[i]);
        // A signal the program was started to ignore (nohup) stays ignored.
        if (previous[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
    }
}

InterruptGuard::~InterruptGuard() {
    // Restores every saved action, including those that stayed ignored and were never replaced,
    // before the array is freed.
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous[i], nullptr);
    delete[] previous;
}

bool InterruptGuard::interrupted() {
    return g_interrupted;
}

ProgressLine::ProgressLine() : terminal(isTerminal(STDERR_FILENO)) {}

ProgressLine::~ProgressLine() {
    finish();
}

// Off a terminal nothing is drawn. An unchanged text is not redrawn, so the 100 ms polling loop
// does not rewrite the line each tick. "\r" returns to the line start and the erase sequence
// clears whatever a longer earlier text left behind.
void ProgressLine::show(const std::string& text) {
    if (!terminal || text == shown) return;
    std::cerr << "\r" << text << "\x1b[K" << std::flush;
    shown = text;
}

// Clears the drawn progress, prints the note on its own line, then redraws the same progress below
// it. Notes therefore scroll up while the progress stays last; with nothing shown yet, only the
// note is printed.
void ProgressLine::note(const std::string& line) {
    if (terminal && !shown.empty()) std::cerr << "\r\x1b[K";
    std::cerr << line << "\n";
    if (terminal && !shown.empty()) std::cerr << shown;
    std::cerr << std::flush;
}

// Ends a drawn line with a newline so later output starts on a fresh line. Clearing `shown` makes
// a second call, such as the destructor after runDownload's explicit finish, print nothing.
void ProgressLine::finish() {
    if (terminal && !shown.empty()) std::cerr << "\n";
    shown.clear();
}

// `told` counts the reconnects already reported and is advanced here. With told 1 and
// status.reconnect 3, notes for attempts 2 and 3 are printed and told becomes 3.
void noteReconnects(ProgressLine& progress, const ComputerStatus& status, int& told) {
    for (; told < status.reconnect; ++told) progress.note(reconnectText(told + 1, status.reconnect_tries));
}

// Accepts one or two decimal digits no greater than LinkRetry::kMostRetries; the length check
// keeps stoi away from long numbers. Example: "07" gives 7, while "-1", "1x" or "100" are a
// UsageError.
int retriesOption(const Options& options) {
    if (!options.has("retries")) return -1;
    const std::string text = options.get("retries");
    const bool digits =
        !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(text) > LinkRetry::kMostRetries)
        throw UsageError{"--retries takes a number from 0 to " + std::to_string(LinkRetry::kMostRetries)};
    return std::stoi(text);
}

std::string downloadProgressText(const ComputerStatus& status) {
    if (status.reconnecting) return reconnectText(status.reconnect, status.reconnect_tries);
    // A negative current_dive is shown as 0 dives. The percentage is added only once progress is
    // above zero.
    const int dives = status.current_dive < 0 ? 0 : status.current_dive.load();
    std::string text = "Downloading: " + std::to_string(dives) + (dives == 1 ? " dive" : " dives");
    if (status.progress > 0) text += " (" + std::to_string(status.progress.load()) + "%)";
    return text;
}

// The worker writes `error` and `document` and sets `done` last; the loop reads `error` only after
// join. The driver is cancelled at most once. After the loop, late reconnects are still noted and
// the line is finished before returning. A driver that threw nothing but whose state is not 2 is
// reported as not finished.
std::string runDownload(Computer& computer, std::string& document) {
    std::string error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            computer.get_all_dives(document);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown failure";
        }
        done = true;
    });
    // While the loop runs, Ctrl-C, SIGTERM and SIGHUP only set the flag, so the driver can be
    // cancelled and the worker joined instead of the program ending mid-download.
    InterruptGuard interrupt;
    ProgressLine progress;
    bool cancelled = false;
    int reconnects = 0;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        noteReconnects(progress, computer.get_status(), reconnects);
        if (InterruptGuard::interrupted() && !cancelled) {
            cancelled = true;
            computer.cancel();
        }
        progress.show(downloadProgressText(computer.get_status()));
    }
    worker.join();
    noteReconnects(progress, computer.get_status(), reconnects);
    progress.finish();
    if (error.empty() && computer.get_status().state != 2) error = "The download did not finish";
    return error;
}

bool onlyNewDives(const Options& options) {
    if (options.has("new-only") && options.has("all"))
        throw UsageError{"--new-only and --all exclude each other"};
    if (options.has("new-only")) return true;
    if (options.has("all")) return false;
    return SorvaneAgent::instance().settings().onlyNewDives;
}

// On standard output a missing final newline is added. A file is opened in binary mode and
// truncated, and the stream state is checked after close, so a failed open, write or close all
// throw.
void writeOutput(const std::string& path, const std::string& text) {
    if (path.empty()) {
        std::cout << text;
        if (!text.empty() && text.back() != '\n') std::cout << '\n';
        std::cout.flush();
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw SVException("Cannot write " + path);
}

std::unique_ptr<ComputerFactory> makeFactory() {
    // An unset or empty variable falls back to /sys and /dev respectively.
    const char* sysfs = std::getenv("SORVANE_SYSFS_ROOT");
    const char* dev = std::getenv("SORVANE_DEV_ROOT");
    return std::make_unique<ComputerFactory>(sysfs && *sysfs ? sysfs : "/sys", dev && *dev ? dev : "/dev");
}

std::string choosePort(ComputerFactory& factory, const std::string& code, const std::string& given) {
    if (!given.empty()) return given;
    try {
        return factory.detectConnectedDevice(code);
    } catch (const SVException&) {
        // Detection fails only when no port carries a cable it knows.
        throw SVException(
            "No cable of a known dive computer was found for " + code +
            ": plug it in, or name its port with --port NAME (sorvane-cli ports lists the ports)");
    }
}

namespace {

// The terminal's settings from before the prompt hid the echo. A signal that
// ends the program while the prompt waits puts them back first, or the shell
// would be left without echo.
termios g_savedTerminal{};
const int kPromptEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only tcsetattr, write, signal and raise are called here, in signal context. The signal being
// handled stays blocked during the handler, so raise leaves it pending, and it is delivered with
// the default action once the handler returns.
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
    // If the terminal settings of standard input cannot be read, nothing is changed and the
    // destructor does nothing. The handlers are installed before echo goes off, and their mask
    // blocks the other prompt signals while one handler runs. `caught` records that handlers were
    // installed; `hidden` records that echo was actually turned off.
    HiddenInput() {
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndEnd;
        sigemptyset(&action.sa_mask);
        for (int number : kPromptEndingSignals) sigaddset(&action.sa_mask, number);
        for (std::size_t i = 0; i < std::size(kPromptEndingSignals); ++i) {
            // A signal the program was started to ignore stays ignored.
            sigaction(kPromptEndingSignals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN) sigaction(kPromptEndingSignals[i], &action, nullptr);
        }
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt appeared.
        hidden = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        caught = true;
    }
    ~HiddenInput() {
        // Echo comes back before the handlers are removed, so a signal arriving in between still
        // finds the terminal restored.
        if (hidden) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        if (!caught) return;
        for (std::size_t i = 0; i < std::size(kPromptEndingSignals); ++i)
            sigaction(kPromptEndingSignals[i], &previous[i], nullptr);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    struct sigaction previous[std::size(kPromptEndingSignals)]{};
    bool caught = false;
    bool hidden = false;
};

}  // namespace

// The prompt goes to standard error so that standard output can be piped. The inner block ends
// HiddenInput, restoring echo, before the newline is printed. Piped input gets no prompt and no
// terminal change, and an end of input yields an empty string.
std::string readSecretLine(const std::string& prompt) {
    std::string password;
    if (isTerminal(STDIN_FILENO)) {
        std::cerr << prompt << std::flush;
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


namespace {
// Set by bluetoothOptions and returned by askPin; it stays empty until a valid --pin has been
// parsed.
std::string g_pin;
}

// A port that parseConnection rejects leaves the default Connection, so its transport alone
// decides the BLE check below. The PIN is validated before the access code is read, so a bad --pin
// fails without prompting.
void bluetoothOptions(const Options& options, const std::string& port) {
    const bool code = options.has("access-code"), pin = options.has("pin");
    if (!code && !pin) return;
    Connection connection;
    try {
        connection = parseConnection(port);
    } catch (const SVException&) {
    }
    if (connection.transport != TRANSPORT_BLE)
        throw UsageError{"--access-code and --pin are for a Bluetooth LE connection (--port ble:ADDRESS)"};
    std::string error;
    if (pin) {
        g_pin = options.get("pin");
        // One to six decimal digits: "123456" passes, while "1234567" or "12a4" fail.
        if (g_pin.empty() || g_pin.size() > 6 ||
            g_pin.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError{"--pin takes the PIN the computer shows: up to 6 digits"};
    }
    if (code) {
        // Read like a password: a code on the command line would show in the process list.
        std::vector<unsigned char> bytes;
        // The code is stored only once it parses. A failed store is a runtime_error rather than a
        // UsageError, because the input itself was valid.
        if (!ble_access_codes::parseCode(readSecretLine("Access code: "), bytes))
            throw UsageError{"--access-code reads the computer's access code from standard input: 32 hexadecimal digits"};
        if (!ble_access_codes::store(connection.address, bytes, &error))
            throw std::runtime_error("The access code was not kept: " + error);
    }
}

// The address is ignored: the one --pin answers for every device that asks during this run.
std::string askPin(const std::string&) {
    return g_pin;
}

// Matches a fixed phrase in the failure text. The hint ends with its own newline, so a caller can
// print it directly after the error line.
std::string pairingHint(const std::string& failure) {
    if (failure.find("asks for the PIN it shows on its screen") == std::string::npos) return std::string();
    return "Run the command again with --pin and the PIN the computer shows; its access code is then kept.\n";
}


}  // namespace cli
