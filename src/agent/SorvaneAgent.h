#pragma once

#include <string>

// The agent's one central object. Its static part is the profile: the per-user
// settings file with plain and protected entries (key names in
// agent/ProfileKeys.h), and the folders the agent works from.
class SorvaneAgent {
public:
    static std::string AppName();

    // Profile. Reads and writes are serialised by one lock; every write replaces
    // the whole file at once. Failures are silent: a read gives an empty text.
    static void writeProfile(const std::string& name, const std::string& value);
    static std::string readProfile(const std::string& name);
    static void writeSecureProfile(const std::string& name, const std::string& value);
    static std::string readSecureProfile(const std::string& name);
    // (Re)reads the profile file into memory; a missing or unreadable file
    // leaves the profile empty. Done once when the agent is created.
    static void loadProfile();

    // Home folder + ".SorvaneAgent.cfg" (just the file name when there is no home).
    static std::string configFile();
    // The user's home folder with a trailing separator, or empty.
    static std::string homeFolder();
    // The running program's folder without a trailing separator, or empty.
    static std::string exeFolder();
};
