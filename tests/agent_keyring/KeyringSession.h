#pragma once
// A desktop keyring of the test's own: a private session bus (dbus-daemon)
// and gnome-keyring-daemon's Secret Service on it, each started and ended by
// its process id, with a private home, data and runtime folder, so the user's
// real keyring is never touched. The bus has no service files: nothing is
// started on demand, and an unlock prompt fails at once instead of waiting
// for someone to answer it.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli_job/JobHarness.h"
#include "support/PrivateBus.h"

namespace keyring_test {

using job_harness::Child;
using job_harness::readFile;
using job_harness::TempDir;
using job_harness::waitFor;
using job_harness::writeFile;

inline const char kPassword[] = "Tide-Table-42";

// The first of the folders of PATH that holds the program, or empty.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= folders.size()) {
        const std::size_t colon = std::min(folders.find(':', from), folders.size());
        const std::string candidate = folders.substr(from, colon - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = colon + 1;
    }
    return std::string();
}

// Why the keyring tests cannot run here; empty when they can.
inline std::string missingPrograms() {
    std::string missing;
    for (const char* name : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
        if (findProgram(name).empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
    return missing.empty() ? std::string() : "not installed: " + missing + " (scripts/bootstrap installs them)";
}

class KeyringSession {
public:
    KeyringSession() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        bus_ = std::make_unique<test_bus::PrivateBus>(runtime());
        address_ = bus_->address();
    }
    ~KeyringSession() {
        daemon_.reset();
        bus_.reset();
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // The keyring's daemon, as at a login that unlocks it (`unlocked`) or as
    // one started by hand, with the login keyring locked. The first start
    // creates the login keyring, so it must unlock.
    void startKeyring(bool unlocked = true) {
        daemon_.reset();
        std::vector<std::string> args = {"--foreground", "--components=secrets"};
        if (unlocked) args.push_back("--unlock");
        daemon_ = std::make_unique<Child>(findProgram("gnome-keyring-daemon"), args, env(),
                                          unlocked ? kPassword : "");
        if (!waitFor([&] { return serviceOwned(); }, std::chrono::seconds(10)))
            throw std::runtime_error("gnome-keyring-daemon did not take its name on the bus");
    }
    void stopKeyring() {
        daemon_.reset();
        waitFor([&] { return !serviceOwned(); }, std::chrono::seconds(10));
    }

    const std::string& address() const { return address_; }
    std::string home() const { return folder_.file("home"); }
    std::string runtime() const { return folder_.file("run"); }

    // What a program needs to find this keyring (and no other).
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = baseEnv();
        e["DBUS_SESSION_BUS_ADDRESS"] = address_;
        return e;
    }
    // The same private folders without any bus.
    std::map<std::string, std::string> baseEnv() const {
        return {{"HOME", home()},
                {"XDG_DATA_HOME", home() + "/.local/share"},
                {"XDG_RUNTIME_DIR", runtime()},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}};
    }

    // secret-tool on this keyring.
    job_harness::ProgramResult secretTool(const std::vector<std::string>& args) const {
        return job_harness::runProgram(findProgram("secret-tool"), args, env());
    }
    // The profile key as the keyring holds it (base64), empty when none.
    std::string storedKey() const {
        return secretTool({"lookup", "xdg:schema", "org.sorvane.Agent.ProtectionKey", "purpose", "profile-sealing"})
            .out;
    }
    // How many items hold a profile key.
    int keyItems() const {
        return job_harness::countOf(secretTool({"search", "--all", "purpose", "profile-sealing"}).out,
                                    "label = SorvaneAgent profile key");
    }
    void clearKey() const { secretTool({"clear", "purpose", "profile-sealing"}); }

private:
    bool serviceOwned() const { return bus_->owned("org.freedesktop.secrets"); }

    TempDir folder_;
    std::string address_;
    std::unique_ptr<test_bus::PrivateBus> bus_;
    std::unique_ptr<Child> daemon_;
};

}  // namespace keyring_test
