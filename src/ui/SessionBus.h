#pragma once
// The desktop session's message bus, for the tray icon, the desktop's
// notifications and nothing else. Reached once, without waiting on a bus
// that is not there: no address means no bus (never a bus started on
// demand), and a bus that does not finish its greeting within the limit
// counts as none.

#include <gio/gio.h>

#include <string>

namespace session_bus {

// The connection, or null with the reason in `why` (the same on every call:
// the first call decides for the whole run). Owned by this module; it lives
// until the program ends and never ends the program when the bus goes.
GDBusConnection* connection(std::string* why = nullptr);

// Whether a name has an owner on the bus now. False when the bus does not
// answer within `timeoutMs`.
bool hasOwner(GDBusConnection* bus, const char* name, int timeoutMs);

// A new connection of its own, found and greeted the same way; null when
// there is no bus.
GDBusConnection* openPrivate(std::string* why = nullptr);

}  // namespace session_bus
