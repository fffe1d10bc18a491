#pragma once

#include <string>

namespace platform {

// What updateStartOnLogin did with the desktop's start-at-login entry.
enum class StartOnLoginChange {
    Written,  // our entry was created
    Kept,     // an entry exists (ours or one the user changed) and stays as it is
    Removed,  // our entry was removed
    None,     // nothing to do: no entry and none wanted, or the entry is not ours
    Failed,   // the entry could not be written or removed (`error` says why)
};

// The tray agent's start-at-login entry. Linux: the XDG autostart file
// sorvane-agent.desktop in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
std::string startOnLoginFile();

// With `enable`, writes an entry that starts `program` (an absolute path) when
// none exists; an existing one is never replaced, since the user may have
// changed it (Hidden=true, other options). Without `enable`, removes the entry
// if this agent wrote it and writes none.
StartOnLoginChange updateStartOnLogin(bool enable, const std::string& program, std::string* error = nullptr);

}  // namespace platform
