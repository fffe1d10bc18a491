// sorvane-cli: the agent's work without the tray, one sub-command per file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "agent/BleAccessCodes.h"
#include "agent/ProfileStore.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"
#include "computers/ComputerLibdc.h"
#include "platform/AtomicFile.h"
#include "platform/Bluetooth.h"
#include "platform/DataProtection.h"

namespace cli {

// The table is a function-local static built on the first call; its order is the order usage
// prints and main searches.
const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"computers", "list the supported computers (make, model, driver code)", kComputersHelp,
         computersCommand},
        {"ports", "list the serial ports, USB and (--bluetooth) Bluetooth dive computers", kPortsHelp, portsCommand},
        {"download", "download the dives of a computer into a dive profile document", kDownloadHelp,
         downloadCommand},
        {"dump", "dump the memory of a libdivecomputer computer", kDumpHelp, dumpCommand},
        {"login", "sign in to Sorvane with e-mail and password", kLoginHelp, loginCommand},
        {"logout", "sign out", kLogoutHelp, logoutCommand},
        {"whoami", "show the signed-in diver and the session's expiry", kWhoamiHelp, whoamiCommand},
        {"upload", "download the dives of a computer and upload them to Sorvane", kUploadHelp, uploadCommand},
        {"pending", "list the pending and last uploads; 'pending send N' sends one", kPendingHelp,
         pendingCommand},
        {"check-update", "ask Sorvane whether a newer agent exists", kCheckUpdateHelp, checkUpdateCommand},
        {"forget", "forget which dives of a computer reached Sorvane (the next --new-only reads all)",
         kForgetHelp, forgetCommand},
    };
    return list;
}

}  // namespace cli

namespace {

// A damaged profile is kept aside by the agent; the diver must hear of it.
void reportSetAsideProfiles() {
    // Each path is where an unreadable profile was moved; the message names both the configured
    // profile file and that path.
    for (const std::string& path : ProfileStore::current().takeSetAside())
        std::cerr << "sorvane-cli: the profile " << SorvaneAgent::configFile()
                  << " could not be read; it was kept as " << path << " and a new profile was started\n";
}

// Reports set-aside profiles when built and again when destroyed, so a profile set aside while the
// command runs is reported before main returns, whether run returned or threw.
struct ProfileNotices {
    ProfileNotices() { reportSetAsideProfiles(); }
    ~ProfileNotices() { reportSetAsideProfiles(); }
};

// Names are padded to the longest name plus two spaces. 'check-update' has 12 characters, so every
// summary starts after 16 characters, counting the two-space indent.
void usage(std::ostream& out) {
    out << "Usage: sorvane-cli COMMAND [OPTIONS]\n\nCommands:\n";
    std::size_t width = 0;
    for (const cli::Command& c : cli::commands()) width = std::max(width, std::strlen(c.name) + 2);
    for (const cli::Command& c : cli::commands()) {
        std::string name = c.name;
        name.resize(width, ' ');
        out << "  " << name << c.summary << "\n";
    }
    out << "\nRun 'sorvane-cli COMMAND --help' for the options of a command.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // A profile write past `ulimit -f` fails and is said like a full disk.
    platform::failWritesPastSizeLimit();
    // With no command at all, the usage goes to standard error and the status is kUsage.
    if (argc < 2) {
        usage(std::cerr);
        return cli::kUsage;
    }
    const std::string name = argv[1];
    // Help for the whole program goes to standard output with kOk.
    if (name == "--help" || name == "-h" || name == "help") {
        usage(std::cout);
        return cli::kOk;
    }
    for (const cli::Command& c : cli::commands()) {
        if (name != c.name) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        // --help or -h anywhere among a command's arguments prints its help before the profile
        // checks, so help still works with a broken profile.
        for (const std::string& a : args) {
            if (a == "--help" || a == "-h") {
                std::cout << c.help;
                return cli::kOk;
            }
        }
        // Setup runs before every command: settings problems are only warnings, while a profile
        // problem or any exception here returns kFailed.
        try {
            // Anything but a file where the profile belongs stops every command.
            const std::string problem = ProfileStore::current().problem();
            if (!problem.empty()) {
                std::cerr << "sorvane-cli: " << problem << "\n";
                return cli::kFailed;
            }
            const Settings& settings = SorvaneAgent::instance().settings();
            for (const std::string& problem : settings.problems)
                std::cerr << "sorvane-cli: " << problem << "\n";
            // The second argument is true unless the settings marked the key store as unknown.
            platform::configureKeyStore(settings.keyStore, !settings.keyStoreUnknown);
            // Bluetooth LE links for libdivecomputer computers are opened through
            // platform::openBleLink, with credentials from ble_access_codes that use askPin to ask
            // for a PIN.
            ComputerLibdc::setBluetoothLE(platform::openBleLink, ble_access_codes::credentials(cli::askPin));
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return cli::kFailed;
        }
        // Built after the setup checks, so set-aside profiles are reported only for commands that
        // got this far.
        const ProfileNotices notices;
        try {
            return c.run(args);
        } catch (const cli::UsageError& e) {
            std::cerr << "sorvane-cli " << c.name << ": " << e.message << "\n" << c.help;
            return cli::kUsage;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return cli::kFailed;
        }
    }
    // Reached only when no table entry matches the name.
    std::cerr << "sorvane-cli: unknown command '" << name << "'\n";
    usage(std::cerr);
    return cli::kUsage;
}
