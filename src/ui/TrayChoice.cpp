/*
 * Decides which tray icon to show. A setting other than Auto wins outright; Auto prefers the
 * status notifier, then the X11 tray, then none. Each choice carries a reason for the log.
 */
#include "ui/TrayChoice.h"

TrayChoice chooseTray(TrayMode mode, bool watcherPresent, bool xTrayPresent) {
    switch (mode) {
        case TrayMode::Sni:
            return {TrayKind::StatusNotifier, "the setting tray says sni"};
        case TrayMode::Xembed:
            return {TrayKind::XEmbed, "the setting tray says xembed"};
        case TrayMode::None:
            return {TrayKind::None, "the setting tray says none"};
        case TrayMode::Auto:
            break;
    }
    // Example: Auto with both hosts present picks the status notifier, so the X11 tray is used
    // only when no watcher runs.
    if (watcherPresent) return {TrayKind::StatusNotifier, "a status notifier watcher runs on the session bus"};
    if (xTrayPresent) return {TrayKind::XEmbed, "no status notifier watcher, but an X11 tray"};
    return {TrayKind::None, "neither a status notifier watcher nor an X11 tray"};
}

const char* trayKindName(TrayKind kind) {
    switch (kind) {
        case TrayKind::StatusNotifier: return "the status notifier icon";
        case TrayKind::XEmbed: return "the X11 tray icon";
        case TrayKind::None: break;
    }
    return "no icon";
}
