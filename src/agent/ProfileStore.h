#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace libconfig {
class Config;
}
namespace profile_store {
struct State;
}

// The per-user profile: the settings file with plain and protected (sealed)
// entries (key names in agent/ProfileKeys.h), shared by every agent process of
// the user. Each operation works on the file's newest content (read again when
// another process changed it); each change holds a lock file beside the
// profile, applies its change and replaces the whole file at once. Reads give
// an empty text for a missing entry; failed writes are logged.
class ProfileStore {
public:
    // The process's store: the profile in the home folder (followed when the
    // home folder changes). The command line and the tray each use this one.
    static ProfileStore& current();
    // Home folder + ".SorvaneAgent.cfg" (just the file name when there is no home).
    static std::string homeProfilePath();

    ProfileStore();                           // the home folder's profile
    explicit ProfileStore(std::string path);  // one file, wherever it is
    ~ProfileStore();
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    std::string path() const;

    void write(const std::string& name, const std::string& value);
    std::string read(const std::string& name);
    void writeSecure(const std::string& name, const std::string& value);
    std::string readSecure(const std::string& name);
    // The names of all entries, in the file's order.
    std::vector<std::string> names();

    // Several entries read and changed as one: no other process changes the
    // profile in between, and the file is written once, after `change`.
    class Edit {
    public:
        std::string read(const std::string& name) const;
        std::string readSecure(const std::string& name) const;
        bool has(const std::string& name) const;
        // The names of all entries, in the file's order.
        std::vector<std::string> names() const;
        void write(const std::string& name, const std::string& value);
        // False (nothing stored) when the value cannot be protected.
        bool writeSecure(const std::string& name, const std::string& value);
        // Drops the entry; false when there was none.
        bool remove(const std::string& name);

    private:
        friend class ProfileStore;
        explicit Edit(libconfig::Config& conf);
        libconfig::Config& conf_;
        bool changed_ = false;
    };
    // False when the change could not be written (the lock file cannot be
    // taken, the file cannot be read or replaced); the change is then dropped
    // and lastError() says why. An exception from `change` drops the change
    // and passes on.
    bool edit(const std::function<void(Edit&)>& change);
    // Why this thread's last edit returned false; empty after one that succeeded.
    std::string lastError() const;
    // Why the path cannot hold the profile at all (a folder, a named pipe);
    // empty when it is a file or missing.
    std::string problem();

    // Reads the file again. The operations above do so by themselves whenever
    // the file changed; a file that cannot be parsed is moved aside.
    void load();
    // Where damaged profile files were moved since the last call.
    std::vector<std::string> takeSetAside();
    // Whether a stored text has the form of a protected entry.
    static bool isProtectedText(const std::string& text);

private:
    using State = profile_store::State;
    std::string fixedPath_;  // empty: the home folder's profile
    std::unique_ptr<State> state_;
};
