/*
 * Stands up peers on the test's own session bus: a base connection that can call methods, read
 * properties and own a name, plus a minimal tray watcher and a notification server built on it.
 * Every wait pumps this thread's event loop, the same loop that runs the agent's side, so replies
 * and the agent's handlers take turns on one thread. The watcher and the server register their
 * object first and then claim their well-known name, and the base destructor releases the name
 * before closing the connection. Registrations and notices are stored in arrival order for tests
 * to inspect.
 */
#include "ui_support/DesktopPeers.h"

#include <stdexcept>

#include "support/PrivateBus.h"
#include "support/StatusNotifierWatcherXml.h"
#include "ui_support/UiTest.h"

namespace ui_test {

namespace {

// Throws on XML that does not parse; the interface gets its own reference before the node is
// dropped, so the returned info outlives the node.
GDBusInterfaceInfo* interfaceOf(const char* xml, const char* name) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) throw std::runtime_error("bad introspection data");
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
    g_dbus_node_info_unref(node);
    return info;
}

// Introspection for the notification server: Notify with eight inputs returning the notice id,
// GetCapabilities, and GetServerInformation with four strings.
const char kNotificationsXml[] = R"xml(<node><interface name="org.freedesktop.Notifications">
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
 </method>
</interface></node>)xml";

}  // namespace

// Each peer opens its own connection to the test's bus; a null connection throws, so no peer is
// left without one.
BusPeer::BusPeer() : connection_(sessionBus().connect()) {
    if (!connection_) throw std::runtime_error("no connection to the test's bus");
}

BusPeer::~BusPeer() {
    // The name is released before the connection closes, and only when own has set owner_.
    if (owner_) g_bus_unown_name(owner_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

std::string BusPeer::uniqueName() const {
    const char* name = g_dbus_connection_get_unique_name(connection_);
    // Empty when the connection has no unique name.
    return name ? name : "";
}

BusReply BusPeer::call(const std::string& destination, const std::string& path, const std::string& interface,
                       const std::string& method, GVariant* parameters) {
    // Shared with the completion callback by pointer; call pumps below until the callback sets
    // done.
    struct State {
        bool done = false;
        BusReply reply;
    } state;
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            // On error the value is null and the message is copied before the GError is freed.
            s->reply.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                s->reply.error = error->message;
                g_error_free(error);
            }
            s->done = true;
        },
        &state);
    // The answer comes through this thread's loop, which also runs the agent's side.
    pumpUntil([&] { return state.done; }, std::chrono::seconds(11));
    if (!state.done) state.reply.error = "no answer";
    BusReply reply;
    reply.value = state.reply.value;
    reply.error = state.reply.error;
    state.reply.value = nullptr;
    return reply;
}

GVariant* BusPeer::property(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& name) {
    // Reads a property through the standard Properties.Get method, whose reply wraps the value as
    // "(v)".
    BusReply reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply.value) return nullptr;
    GVariant* value = nullptr;
    // Unwraps the tuple; a failed call returned null above.
    g_variant_get(reply.value, "(v)", &value);
    return value;
}

bool BusPeer::own(const std::string& name) {
    // Reset to pending before asking; the acquired callback sets 1 and the lost callback -1.
    ownState_ = 0;
    owner_ = g_bus_own_name_on_connection(
        connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) { static_cast<BusPeer*>(data)->ownState_ = 1; },
        [](GDBusConnection*, const char*, gpointer data) { static_cast<BusPeer*>(data)->ownState_ = -1; }, this,
        nullptr);
    // True only if a callback answered within 10 s and it was the acquired one; a timeout leaves 0
    // and gives false.
    return pumpUntil([&] { return ownState_ != 0; }, std::chrono::seconds(10)) && ownState_ == 1;
}

TestWatcher::TestWatcher() {
    // Parsed once and kept for the process, shared by every watcher.
    static GDBusInterfaceInfo* const info = interfaceOf(test_bus::kStatusNotifierWatcherXml, "org.kde.StatusNotifierWatcher");
    // Method calls go to answer and property reads to get; no property can be set.
    static const GDBusInterfaceVTable table = {&TestWatcher::answer, &TestWatcher::get, nullptr, {}};
    // The object is registered before the name is claimed, so it is in place to answer as soon as
    // the name is owned.
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info, &table, this, nullptr,
                                                nullptr);
    // Throws when another connection holds the name or no answer comes within own's limit.
    if (!own("org.kde.StatusNotifierWatcher")) throw std::runtime_error("the watcher's name is taken");
}

TestWatcher::~TestWatcher() {
    g_dbus_connection_unregister_object(connection_, object_);
}

// Pumps until at least n registrations have arrived; false if the limit passes first.
bool TestWatcher::registered(std::size_t n, std::chrono::milliseconds limit) {
    return pumpUntil([&] { return registrations_.size() >= n; }, limit);
}

void TestWatcher::answer(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* watcher = static_cast<TestWatcher*>(data);
    // Only RegisterStatusNotifierItem is recorded, with its service string and the caller's unique
    // name; every method still gets an empty reply.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        watcher->registrations_.push_back({service, sender ? sender : ""});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TestWatcher::get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                           gpointer data) {
    auto* watcher = static_cast<TestWatcher*>(data);
    const std::string property = name;
    // Always reports a registered host and protocol version 0; any other property name gets the
    // list of registered services.
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Services are listed in registration order, repeats included.
    for (const Registration& r : watcher->registrations_) g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
}

// actions chooses which capability list GetCapabilities returns; the name is claimed after
// registration, as for the watcher.
TestNotificationServer::TestNotificationServer(bool actions) : actions_(actions) {
    static GDBusInterfaceInfo* const info = interfaceOf(kNotificationsXml, "org.freedesktop.Notifications");
    static const GDBusInterfaceVTable table = {&TestNotificationServer::answer, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info, &table, this,
                                                nullptr, nullptr);
    if (!own("org.freedesktop.Notifications")) throw std::runtime_error("the notification server's name is taken");
}

TestNotificationServer::~TestNotificationServer() {
    g_dbus_connection_unregister_object(connection_, object_);
}

void TestNotificationServer::answer(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* server = static_cast<TestNotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        // The & formats borrow strings from parameters, the @ formats give new references to
        // actions and hints (released below), and the trailing nullptr skips the expire timeout.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                      &hints, nullptr);
        // Ids count from 1 in arrival order, so the third notice gets id 3.
        Notice notice{app, summary, body, icon, {}, 0, static_cast<guint32>(server->notices_.size() + 1)};
        for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
            const char* word = nullptr;
            g_variant_get_child(actions, i, "&s", &word);
            notice.actions.push_back(word);
        }
        // Only the width of an image-data hint is kept; without such a hint imageWidth stays 0.
        GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
        if (image) {
            g_variant_get_child(image, 0, "i", &notice.imageWidth);
            g_variant_unref(image);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        server->notices_.push_back(notice);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
    } else if (name == "GetCapabilities") {
        // The string lists end with nullptr as ^as needs; "actions" is offered only when the
        // server was built with actions true.
        const char* const plain[] = {"body", nullptr};
        const char* const withActions[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", server->actions_ ? withActions : plain));
    } else {
        // Any method besides Notify and GetCapabilities gets the fixed server information; the XML
        // declares only GetServerInformation besides them.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "sorvane", "1", "1.2"));
    }
}

// Emits ActionInvoked for notice id with the given key, broadcast since the destination is null;
// the flush sends it before returning.
void TestNotificationServer::invoke(guint32 id, const std::string& key) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace ui_test
