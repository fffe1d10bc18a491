// Linked into every test program without windows: such tests never reach the
// desktop's session bus, so never the user's own keyring (a test that wants a
// keyring brings one of its own). Set before main, so the programs the tests
// start inherit it.
#include <cstdlib>

#include "support/TestPaths.h"

namespace {

struct NoSessionBus {
    NoSessionBus() {
        setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
        setenv("XDG_RUNTIME_DIR", SORVANE_NO_RUNTIME_DIR, 1);
    }
};

const NoSessionBus noSessionBus;

}  // namespace
