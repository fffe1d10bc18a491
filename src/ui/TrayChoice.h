#pragma once

#include <string>

#include "agent/Settings.h"

// The icon the tray agent shows: the desktop's status notifier (a D-Bus item),
// the old X11 tray (XEmbed), or none.
enum class TrayKind { StatusNotifier, XEmbed, None };

struct TrayChoice {
    TrayKind kind;
    std::string reason;  // for the log
};

// What the desktop offers decides, unless the setting names a kind: the status
// notifier when a watcher owns its name, else the X11 tray when one is there,
// else none.
TrayChoice chooseTray(TrayMode mode, bool watcherPresent, bool xTrayPresent);

const char* trayKindName(TrayKind kind);
