// A status notifier watcher for the benchmarks: owns
// org.kde.StatusNotifierWatcher on the session bus, as a desktop's tray host
// does, and prints "ready" once it has the name and "registered SERVICE" for
// each item that registers. Runs until killed.
#include <gio/gio.h>

#include <cstdio>

#include "support/StatusNotifierWatcherXml.h"

namespace {

// Every method call is answered with an empty reply. A registration also prints its service name
// and flushes at once, so a process reading the pipe sees it without waiting for a buffer to fill.
void answer(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        // "&s" borrows the string from parameters, so nothing is freed here.
        g_variant_get(parameters, "(&s)", &service);
        std::printf("registered %s\n", service);
        std::fflush(stdout);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named reads as an empty string array.
GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

void acquired(GDBusConnection*, const char*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Quitting the loop ends main with exit code 1.
void lost(GDBusConnection*, const char* name, gpointer loop) {
    std::fprintf(stderr, "sni_watcher: cannot own %s\n", name);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "sni_watcher: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(test_bus::kStatusNotifierWatcherXml, nullptr);
    // Static, because the registration keeps using the table for as long as the object stays
    // registered.
    static const GDBusInterfaceVTable table = {answer, property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &table, nullptr, nullptr,
                                      nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost,
                                 loop, nullptr);
    // Only the loss of the name stops the loop, so reaching the return always means failure.
    g_main_loop_run(loop);
    return 1;
}
