#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// The door through which a second start of the program asks the copy that
// already runs for the same user to bring its window forward: a local socket
// that only the user's own processes may knock on.
class ActivationListener {
public:
    virtual ~ActivationListener() = default;

    // Listens at `path` (replacing a socket left by a copy that was killed;
    // the caller holds the single-instance lock). `knocked` runs on the
    // listener's own thread, once per knock of a process of this user; it
    // must hand the work to its own thread. Null with the reason in `why`.
    static std::unique_ptr<ActivationListener> open(const std::string& path, std::function<void()> knocked,
                                                    std::string* why);
};

// Knocks at the running copy's door and waits up to `timeoutMs` for its
// answer. False with the reason in `why` when nobody answered.
bool askRunningCopyForward(const std::string& path, int timeoutMs, std::string* why);

// The door of the copy whose single-instance lock lives in `lockFolder`:
// under $XDG_RUNTIME_DIR (the user's private runtime folder) when there is
// one, else in the lock folder itself. Named after the lock folder, so
// copies with different profiles never share a door.
std::string activationSocketPath(const std::string& lockFolder);

}  // namespace platform
