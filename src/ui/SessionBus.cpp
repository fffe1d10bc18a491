/*
 * Finds the session bus from the environment and greets it asynchronously on a private main
 * context, which is polled until a deadline. The result is a connection or a reason why there is
 * none. connection() keeps the first attempt in function statics, so every caller gets the same
 * pointer and reason. openPrivate repeats the whole attempt each time, and hasOwner asks the bus
 * daemon synchronously.
 */
#include "ui/SessionBus.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace session_bus {

namespace {

constexpr int kGreetingLimitMs = 150;

// Lives on connect's stack and is written by the callback, so connect must not return before done
// is true.
struct Pending {
    bool done = false;
    GDBusConnection* connection = nullptr;
    std::string error;
};

// On failure only the message is kept and connection stays null; done is set either way so the
// polling loop ends.
void connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    pending->connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (error) {
        pending->error = error->message;
        g_error_free(error);
    }
    pending->done = true;
}

// The session bus's address as the desktop announces it; empty when none is
// announced. Never autolaunch: that would start a bus nobody else sees.
std::string announcedAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) return address;  // set, even if empty: that says "no bus"
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::string();
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info;
    // Only a socket at $XDG_RUNTIME_DIR/bus counts; for example, /run/user/1000 gives
    // "unix:path=/run/user/1000/bus".
    if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::string();
    return "unix:path=" + socket;
}

GDBusConnection* connect(std::string* why) {
    const std::string address = announcedAddress();
    if (address.empty()) {
        if (why) *why = "no session bus is announced (DBUS_SESSION_BUS_ADDRESS)";
        return nullptr;
    }
    // The greeting runs on GDBus's own thread; its answer comes to a context
    // of ours, which is run here for no longer than the limit.
    GMainContext* context = g_main_context_new();
    // As the thread default, this context receives the connected callback, which otherwise would
    // go to another loop.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    Pending pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, connected, &pending);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGreetingLimitMs);
    while (!pending.done) {
        if (std::chrono::steady_clock::now() >= deadline) {
            g_cancellable_cancel(cancellable);
            while (!pending.done) g_main_context_iteration(context, TRUE);
            if (pending.connection) {
                g_object_unref(pending.connection);
                pending.connection = nullptr;
            }
            pending.error = "the session bus did not answer within " + std::to_string(kGreetingLimitMs) + " ms";
            break;
        }
        // Non-blocking; when nothing was dispatched, sleep 1 ms so the wait polls instead of
        // spinning.
        if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!pending.connection) {
        if (why) *why = "no session bus: " + pending.error;
        return nullptr;
    }
    // Off explicitly: the bus going away later must not end the program.
    g_dbus_connection_set_exit_on_close(pending.connection, FALSE);
    return pending.connection;
}

}  // namespace

GDBusConnection* connection(std::string* why) {
    static std::string reason;
    // The static is initialised once, on the first call, so reason is filled only then and a null
    // bus always reports the same reason.
    static GDBusConnection* const bus = connect(&reason);
    if (!bus && why) *why = reason;
    return bus;
}

GDBusConnection* openPrivate(std::string* why) {
    return connect(why);
}

bool hasOwner(GDBusConnection* bus, const char* name, int timeoutMs) {
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr,
                                                  nullptr);
    // A timeout or error yields no reply and counts as no owner.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace session_bus
