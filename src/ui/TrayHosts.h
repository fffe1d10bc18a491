#pragma once
// Watches the desktop for the trays that come and go while the agent runs:
// the status notifier watcher's name on the session bus (NameOwnerChanged),
// and the X11 tray manager on the X display (the MANAGER message that a new
// owner of the _NET_SYSTEM_TRAY_Sn selection sends, and the end of the
// owner's window). At login the agent and the panel start together, so the
// tray the agent looked for first may come a moment later.

#include <gio/gio.h>

#include <functional>
#include <string>

class TrayHostWatch {
public:
    // `changed` runs on the main loop of the creating thread whenever the
    // watcher's name gets or loses its owner, or an X11 tray manager comes or
    // goes. `bus` may be null (no session bus: only the X display is watched).
    TrayHostWatch(GDBusConnection* bus, std::function<void()> changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Whether the status notifier watcher's name has an owner, as the bus last said.
    bool watcherPresent() const { return watcherPresent_; }
    // Whether the X display is watched (an X11 display could be opened).
    bool watchingX() const { return display_ != nullptr; }

private:
    struct Callbacks;
    // Follows the current owner of the tray selection, so that its end is seen.
    void followManager();
    void readX();

    GDBusConnection* bus_ = nullptr;
    std::function<void()> changed_;
    unsigned nameWatch_ = 0;
    bool watcherPresent_ = false;
    void* display_ = nullptr;  // the X connection of our own (Display*)
    unsigned long trayAtom_ = 0;
    unsigned long managerAtom_ = 0;
    unsigned long manager_ = 0;  // the selection owner's window, 0 when none
    unsigned xSource_ = 0;
};
