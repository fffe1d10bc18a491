#pragma once

#include <string>

namespace platform {

// Path separator of this system.
extern const char kPathSeparator;

// The user's home folder followed by the separator, or empty when unknown.
// Linux: $HOME, else the password database.
std::string homeFolder();

// The absolute path of the running program, or empty.
std::string programPath();

// The folder of the running program, without a trailing separator, or empty.
std::string exeFolder();

// Everything before the last separator of a path; empty when there is none.
std::string parentFolder(const std::string& path);

// The user's private configuration folder for this agent (created 0700 on
// demand), followed by the separator; empty when it cannot be had.
// Linux: $XDG_CONFIG_HOME/SorvaneAgent/, else ~/.config/SorvaneAgent/.
std::string configFolder();

}  // namespace platform
