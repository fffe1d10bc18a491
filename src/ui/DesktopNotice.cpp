#include "ui/DesktopNotice.h"

#include <gio/gio.h>

#include "foundation/Logger.h"
#include "ui/SessionBus.h"

namespace {

void answered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    if (!error) return;
    SV_LOG("INFO", "No desktop notification (%s): the notice is in the log only", error->message);
    g_error_free(error);
}

}  // namespace

void showDesktopNotice(const std::string& title, const std::string& text) {
    SV_LOG("INFO", "Notice: %s", text.c_str());
    std::string why;
    GDBusConnection* bus = session_bus::connection(&why);
    if (!bus) {
        SV_LOG("INFO", "No desktop notification (%s): the notice is in the log only", why.c_str());
        return;
    }
    const char* const noActions[] = {nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("sorvane-agent"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susss^asa{sv}i)", title.c_str(), 0u, "", title.c_str(), text.c_str(),
                                         noActions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, answered, nullptr);
}
