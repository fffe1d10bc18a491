#pragma once

#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "computers/Computer.h"

class Computer;
class ComputerFactory;

namespace cli {

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2, kPending = 3 };

// A usage error: the message goes to standard error with the command's help hint.
struct UsageError {
    std::string message;
};

// "--name value" options and "--flag" switches of one command.
class Options {
public:
    // valued: options that take a value; flags: options that do not.
    Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
            const std::vector<std::string>& flags = {});
    bool has(const std::string& name) const { return values.count(name) > 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::string require(const std::string& name) const;
    const std::vector<std::string>& positional() const { return rest; }
    // Throws UsageError when arguments other than options were given.
    void noArguments() const;

private:
    std::map<std::string, std::string> values;
    std::vector<std::string> rest;
};

struct Command {
    const char* name;
    const char* summary;
    const char* help;  // full usage text
    std::function<int(const std::vector<std::string>& args)> run;
};

const std::vector<Command>& commands();

bool isTerminal(int fd);

// Ctrl-C, SIGTERM and SIGHUP set a flag instead of ending the program, until
// the guard goes, so that a job in its last steps can record what it did.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool interrupted();

private:
    struct sigaction* previous;
};

// One line of progress on standard error, redrawn in place; only on a terminal.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    void show(const std::string& text);
    // A line of its own on standard error (also off a terminal), above the progress.
    void note(const std::string& line);
    void finish();

private:
    bool terminal;
    std::string shown;
};

// "Link lost, reconnecting (2 of 3)…" as a line of its own for every reconnect
// the status shows beyond the `told` ones.
void noteReconnects(ProgressLine& progress, const ComputerStatus& status, int& told);

// --retries N: the reconnects after a dropped Bluetooth link (-1 without the
// option: the setting). Throws UsageError for anything but 0 to 10.
int retriesOption(const Options& options);

// "Downloading: 12 dives (40%)" from a driver's status; while a dropped link is
// reconnected, what reconnectText says.
std::string downloadProgressText(const ComputerStatus& status);

// Runs the driver's download on a worker thread; while it runs, shows the
// progress on standard error when that is a terminal. Ctrl-C cancels the
// driver. Returns the driver's exception text, or empty on success.
std::string runDownload(Computer& computer, std::string& document);

// Whether this run downloads only the dives after the computer's mark: --new-only
// or --all, else the setting only_new_dives. Throws UsageError for both switches.
bool onlyNewDives(const Options& options);

// Writes text to a file (replacing it) or, for an empty path, to standard output.
void writeOutput(const std::string& path, const std::string& text);

// The factory over the system's device tree; SORVANE_SYSFS_ROOT and
// SORVANE_DEV_ROOT point it at another one (tests, diagnosis).
std::unique_ptr<ComputerFactory> makeFactory();

// The port to use: the one given, or the one the factory detects for the code.
std::string choosePort(ComputerFactory& factory, const std::string& code, const std::string& given);

// One line from standard input, without echo on a terminal (after the prompt
// on standard error); a trailing CR is dropped.
std::string readSecretLine(const std::string& prompt);

// --access-code (read from standard input, kept in the profile for the device)
// and --pin, which only a
// Bluetooth LE connection takes; throws UsageError otherwise.
void bluetoothOptions(const Options& options, const std::string& port);
// The PIN a Bluetooth LE computer shows while pairing: --pin; empty without one.
std::string askPin(const std::string& address);
// What to do about a failure that asked for a PIN: a line saying how to give
// it; empty for any other failure.
std::string pairingHint(const std::string& failure);


// The commands, one file each.
int computersCommand(const std::vector<std::string>& args);
int portsCommand(const std::vector<std::string>& args);
int downloadCommand(const std::vector<std::string>& args);
int dumpCommand(const std::vector<std::string>& args);
int loginCommand(const std::vector<std::string>& args);
int logoutCommand(const std::vector<std::string>& args);
int whoamiCommand(const std::vector<std::string>& args);
int uploadCommand(const std::vector<std::string>& args);
int pendingCommand(const std::vector<std::string>& args);
int checkUpdateCommand(const std::vector<std::string>& args);
int forgetCommand(const std::vector<std::string>& args);

extern const char* const kComputersHelp;
extern const char* const kPortsHelp;
extern const char* const kDownloadHelp;
extern const char* const kDumpHelp;
extern const char* const kLoginHelp;
extern const char* const kLogoutHelp;
extern const char* const kWhoamiHelp;
extern const char* const kUploadHelp;
extern const char* const kPendingHelp;
extern const char* const kCheckUpdateHelp;
extern const char* const kForgetHelp;

}  // namespace cli
