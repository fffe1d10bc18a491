#include "ui/DesktopNotice.h"

#include <gio/gio.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include <map>
#include <vector>

#include "foundation/Logger.h"
#include "ui/SessionBus.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/sorvane_agent_images.h"

namespace {

constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// The agent's icon by its name in the installed icon theme (hicolor).
constexpr char kIconName[] = "sorvane-agent";
constexpr char kOpenAction[] = "open";
constexpr char kDefaultAction[] = "default";
constexpr int kImageSize = 48;

// A notice on its way: what it says, and the address its "Open" action opens.
struct Pending {
    std::string title, text, address;
};

// The notices on screen that open an address when the diver chooses "Open",
// by the server's id. Touched on the user-interface thread only.
std::map<guint32, std::string>& openable() {
    static std::map<guint32, std::string> notices;
    return notices;
}

// The picture itself, for a server that does not find the name in the theme
// (the agent run from its build folder): "image-data" (iiibiiay).
GVariant* iconImage() {
    wxMemoryInputStream stream(icon_about_png, icon_about_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk()) return nullptr;
    image.Rescale(kImageSize, kImageSize, wxIMAGE_QUALITY_HIGH);
    std::vector<guchar> rgba(static_cast<std::size_t>(kImageSize) * kImageSize * 4);
    const unsigned char* rgb = image.GetData();
    const unsigned char* alpha = image.HasAlpha() ? image.GetAlpha() : nullptr;
    for (int i = 0; i < kImageSize * kImageSize; ++i) {
        rgba[i * 4 + 0] = rgb[i * 3 + 0];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = alpha ? alpha[i] : 255;
    }
    return g_variant_new("(iiibii@ay)", kImageSize, kImageSize, kImageSize * 4, TRUE, 8, 4,
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1));
}

void actionInvoked(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                   GVariant* parameters, gpointer) {
    guint32 id = 0;
    if (g_strcmp0(signal, "NotificationClosed") == 0) {
        g_variant_get(parameters, "(uu)", &id, nullptr);
        openable().erase(id);
        return;
    }
    const char* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    const auto notice = openable().find(id);
    if (notice == openable().end() ||
        (g_strcmp0(key, kOpenAction) != 0 && g_strcmp0(key, kDefaultAction) != 0))
        return;
    const std::string address = notice->second;
    SV_LOG("INFO", "Notice: the diver chose Open for %s", address.c_str());
    // After this callback: the browser's launch or the refusal's box may run a loop.
    if (wxTheApp) wxTheApp->CallAfter([address] { openInBrowser(address); });
}

// Listens for the diver's choice of an action, once per bus.
void listenForActions(GDBusConnection* bus) {
    static GDBusConnection* listening = nullptr;
    if (listening == bus) return;
    listening = bus;
    for (const char* signal : {"ActionInvoked", "NotificationClosed"})
        g_dbus_connection_signal_subscribe(bus, kServer, kServer, signal, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, actionInvoked, nullptr, nullptr);
}

void answered(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        if (!pending->address.empty()) openable()[id] = pending->address;
        g_variant_unref(reply);
    }
    if (error) {
        SV_LOG("INFO", "No desktop notification (%s): the notice is in the log only", error->message);
        g_error_free(error);
    }
    delete pending;
}

void notify(GDBusConnection* bus, Pending* pending, bool withActions) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withActions) {
        // "Open" as a button, and a click on the notice itself does the same.
        g_variant_builder_add(&actions, "s", kOpenAction);
        g_variant_builder_add(&actions, "s", "Open");
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", "Open");
        listenForActions(bus);
    } else {
        pending->address.clear();
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("sorvane-agent"));
    if (GVariant* image = iconImage()) g_variant_builder_add(&hints, "{sv}", "image-data", image);
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    g_dbus_connection_call(bus, kServer, kPath, kServer, "Notify",
                           g_variant_new("(susssasa{sv}i)", pending->title.c_str(), 0u, kIconName,
                                         pending->title.c_str(), pending->text.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, answered, pending);
}

void capabilitiesAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* bus = G_DBUS_CONNECTION(source);
    GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
    bool actions = false;
    if (reply) {
        GVariantIter* names = nullptr;
        const char* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (g_variant_iter_loop(names, "&s", &name))
            if (g_strcmp0(name, "actions") == 0) actions = true;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    // Without an answer the Notify below says why in the log.
    notify(bus, static_cast<Pending*>(data), actions);
}

}  // namespace

void showDesktopNotice(const std::string& title, const std::string& text, const std::string& openAddress) {
    SV_LOG("INFO", "Notice: %s", text.c_str());
    std::string why;
    GDBusConnection* bus = session_bus::connection(&why);
    if (!bus) {
        SV_LOG("INFO", "No desktop notification (%s): the notice is in the log only", why.c_str());
        return;
    }
    auto* pending = new Pending{title, text, openAddress};
    if (openAddress.empty()) {
        notify(bus, pending, false);
        return;
    }
    // Only a server that shows actions gets one: the text names the address anyway.
    g_dbus_connection_call(bus, kServer, kPath, kServer, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, capabilitiesAnswered, pending);
}
