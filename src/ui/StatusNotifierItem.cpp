/*
 * Puts the agent's tray icon on the session bus as two objects: a status notifier item and a
 * dbusmenu menu, both answered by the static callbacks in Callbacks. The constructor registers the
 * objects, asks for a per-process bus name and watches for the status notifier watcher. Whichever
 * of the name or the watcher comes last triggers tryRegister, which announces the item. The menu
 * served is a snapshot from the taskbar icon's describeMenu. It is read again after the profile
 * file settles, when the host is about to show the root, or on menuMayHaveChanged; each change
 * bumps the revision and emits LayoutUpdated. Activations and clicks are answered on the bus at
 * once, then passed to the wx loop through CallAfter behind a weak pointer, so a destroyed item is
 * never touched.
 */
#include "ui/StatusNotifierItem.h"

#include <unistd.h>
#include <wx/app.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "ui/TaskBarIcon.h"

namespace {

// Both interface names pick the branch getProperty answers from, and look up each object's
// description in the introspection data.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// Served both as the Title property and as the tooltip's title.
constexpr char kTitle[] = "SorvaneAgent";
// The sizes the single-picture iconPixmaps scales to, each giving one square pixmap of size*size*4
// bytes: 16 gives 1024 bytes, 128 gives 65536.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128};
// A write of the profile is a burst of file events (another process's too):
// the menu is read once, this long after the last.
constexpr unsigned kProfileSettleMs = 50;
// The item on the bus now: there is one per process.
StatusNotifierItem* liveItem = nullptr;

// The argument formats that menuCall unpacks must match the in-arguments listed here, for example
// "(ii@as)" for GetLayout's parentId, recursionDepth and propertyNames.
const char kIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// Parsed on the first call and kept for the life of the process. Both registrations in the
// constructor share it.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Returns a pointer borrowed from the shared node info, which is never freed.
GDBusInterfaceInfo* interfaceInfo(const char* name) {
    return g_dbus_node_info_lookup_interface(introspection(), name);
}

// dbusmenu labels mark their access key with '_'; a date never means one.
std::string menuLabel(const std::string& label) {
    // Doubling each underscore makes the host show it literally rather than as an access key:
    // "my_log" becomes "my__log".
    std::string escaped;
    for (const char c : label) {
        escaped += c;
        if (c == '_') escaped += '_';
    }
    return escaped;
}

// Whether a property is asked for (an empty list asks for all).
bool wanted(GVariant* names, const char* name) {
    // A null list (GetProperty passes one) or an empty one returns true, so every property is
    // built.
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const char* asked = nullptr;
        // "&s" borrows the string from the variant without copying it; it stays valid as long as
        // names does.
        g_variant_get_child(names, i, "&s", &asked);
        if (g_strcmp0(asked, name) == 0) return true;
    }
    return false;
}

// A null entry stands for the root, id 0. The result is a floating a{sv} that the caller's "@"
// format or ref_sink takes over.
GVariant* entryProperties(const TrayMenuEntry* entry, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The root carries only children-display, so a GetProperty asking it for "label" finds nothing
    // and gets an error.
    if (!entry) {  // the root
        if (wanted(names, "children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    if (wanted(names, "label"))
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(entry->label).c_str()));
    if (wanted(names, "enabled"))
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry->enabled));
    // Every entry is reported visible. Disabled entries still appear, with enabled false.
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    // Only entries marked submenu, plus the root, announce children.
    if (entry->submenu && wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
}

// Builds the (ia{sv}av) node for one id and recurses into its children. A depth of -1 means
// unlimited and stays -1 all the way down. A positive depth shrinks by one per level. At depth 1
// from the root, the top entries come back with empty child arrays.
GVariant* layoutOf(int id, const TrayMenuEntry* entry, const TrayMenuModel& children, int depth, GVariant* names) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // At depth 0 the node is still returned, with an empty child array.
    if (depth != 0)
        for (const TrayMenuEntry& child : children)
            g_variant_builder_add(&kids, "v",
                                  layoutOf(child.id, &child, child.children, depth < 0 ? -1 : depth - 1, names));
    // The "@a{sv}" format consumes the floating properties. Passing &kids ends that builder.
    return g_variant_new("(i@a{sv}av)", id, entryProperties(entry, names), &kids);
}

// An empty a(iiay), used where a pixmap property has no picture.
GVariant* noPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Plain static functions handed to GDBus and GIO as C callbacks. Their data is the raw item for
// registrations and signals, and a heap weak_ptr for the asynchronous register call.
struct StatusNotifierItem::Callbacks {
    // Yields null once the destructor has reset self_. A late reply then finds no item.
    static StatusNotifierItem* alive(gpointer data) {
        auto* weak = static_cast<std::weak_ptr<StatusNotifierItem*>*>(data);
        const auto self = weak->lock();
        return self ? *self : nullptr;
    }

    // Shared by both objects; the interface decides the branch, because both define "Status" and
    // "IconThemePath" with different types and values.
    static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                 const char* name, GError** error, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        const std::string property = name;
        if (g_strcmp0(interface, kMenuInterface) == 0) {
            if (property == "Version") return g_variant_new_uint32(3);
            if (property == "TextDirection") return g_variant_new_string("ltr");
            if (property == "Status") return g_variant_new_string("normal");
            if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        } else {
            if (property == "Category") return g_variant_new_string("ApplicationStatus");
            if (property == "Id") return g_variant_new_string("sorvane-agent");
            if (property == "Title") return g_variant_new_string(kTitle);
            if (property == "Status") return g_variant_new_string("Active");
            if (property == "WindowId") return g_variant_new_int32(0);
            // GDBus drops one reference from a non-floating return value, so the extra ref keeps
            // pixmaps_ alive for the item.
            if (property == "IconPixmap") return g_variant_ref(item->pixmaps_);
            if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return noPixmaps();
            // Empty when iconInstalled found no theme file at construction; the pixmaps are then
            // the only picture offered.
            if (property == "IconName") return g_variant_new_string(item->iconName_.c_str());
            if (property == "IconThemePath" || property == "OverlayIconName" ||
                property == "AttentionIconName" || property == "AttentionMovieName")
                return g_variant_new_string("");
            // Tooltip with no icon name, no pixmaps, the title and an empty body.
            if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), kTitle, "");
            if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
            // Points the host at the dbusmenu object registered at kMenuPath.
            if (property == "Menu") return g_variant_new_object_path(kMenuPath);
        }
        // Any name not handled above on either interface ends here with UnknownProperty.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return nullptr;
    }

    // ContextMenu, SecondaryActivate and Scroll get the same empty reply as Activate, and nothing
    // more happens.
    static void itemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // Answer first: what the click opens may run a loop of its own.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Without a wx application there is no loop to pass the click to, so it is dropped after
        // the reply.
        if (g_strcmp0(method, "Activate") == 0 && wxTheApp) {
            // The weak copy lets the deferred lambda check that the item still exists when the wx
            // loop runs it.
            const std::weak_ptr<StatusNotifierItem*> weak = item->self_;
            wxTheApp->CallAfter([weak] {
                if (const auto self = weak.lock()) (*self)->icon_.activate();
            });
        }
    }

    static void menuCall(GDBusConnection*, const char*, const char* path, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        const std::string name = method;
        if (name == "GetLayout") {
            // Defaults in case the call fails to unpack. Depth -1 asks for the whole tree.
            gint32 parent = 0, depth = -1;
            GVariant* names = nullptr;
            // "@as" hands over a new reference to the property names, released right after the
            // layout is built.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            GVariant* layout = item->layout(parent, depth, names);
            g_variant_unref(names);
            // An unknown parent id gets InvalidArgs instead of a layout.
            if (!layout) return unknownItem(invocation, parent);
            // layout is not floating, so "@" takes its own reference; the unref below balances the
            // one from layout().
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", item->revision_, layout));
            g_variant_unref(layout);
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            GVariantBuilder result;
            g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
            for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
                gint32 id = 0;
                g_variant_get_child(ids, i, "i", &id);
                const TrayMenuEntry* entry = item->find(id);
                // Unknown ids are skipped silently here rather than reported. The root, id 0, is
                // always answered.
                if (id == 0 || entry) g_variant_builder_add(&result, "(i@a{sv})", id, entryProperties(entry, names));
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
        } else if (name == "GetProperty") {
            gint32 id = 0;
            const char* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            const TrayMenuEntry* entry = item->find(id);
            if (id != 0 && !entry) return unknownItem(invocation, id);
            // All properties are built, then the one asked for is looked up. ref_sink and unref
            // free the dictionary afterwards.
            GVariant* props = entryProperties(entry, nullptr);
            g_variant_ref_sink(props);
            GVariant* value = g_variant_lookup_value(props, property, nullptr);
            g_variant_unref(props);
            // Reached, for example, when "children-display" is asked of an entry that is not a
            // submenu, or "label" of the root.
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "Item %d has no property %s", id, property);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (name == "Event") {
            gint32 id = 0;
            const char* event = nullptr;
            // Null pointers skip the data variant and the timestamp.
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            if (id != 0 && !item->find(id)) return unknownItem(invocation, id);
            // The reply goes out before acting, as in itemCall. event itself defers the choice to
            // the wx loop.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            item->event(id, event);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            // Names are copied, because the "&s" pointers from g_variant_iter_loop are only valid
            // until the next step of the loop.
            std::vector<std::pair<int, std::string>> known;
            gint32 id = 0;
            const char* event = nullptr;
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                if (id != 0 && !item->find(id))
                    g_variant_builder_add(&errors, "i", id);
                else
                    known.emplace_back(id, event);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
            // Known events run only after the error list has been sent.
            for (const auto& [eventId, eventName] : known) item->event(eventId, eventName.c_str());
        } else if (name == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (id != 0 && !item->find(id)) return unknownItem(invocation, id);
            // The old tray reads the profile at each open; so does this one.
            const bool changed = id == 0 && item->refreshMenu();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
        } else if (name == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            GVariantBuilder updates, errors;
            g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
                gint32 id = 0;
                g_variant_get_child(ids, i, "i", &id);
                if (id != 0 && !item->find(id))
                    g_variant_builder_add(&errors, "i", id);
                else if (id == 0 && item->refreshMenu())
                    g_variant_builder_add(&updates, "i", id);
            }
            g_variant_unref(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No method %s at %s", method, path);
        }
    }

    // Reports an id that find does not know; the callers return its void result directly.
    static void unknownItem(GDBusMethodInvocation* invocation, int id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No menu item %d", id);
    }

    // Owning the name is one of the two conditions tryRegister needs.
    static void nameAcquired(GDBusConnection*, const char*, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        item->nameOwned_ = true;
        item->tryRegister();
    }

    // The warning is logged only when the name had been owned. A first failure to get it passes
    // quietly but still clears both flags.
    static void nameLost(GDBusConnection*, const char* name, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        if (item->nameOwned_) SV_LOG("WARNING", "Tray: lost the bus name %s", name);
        item->nameOwned_ = false;
        item->registered_ = false;
    }

    // Also called when the watcher is already present at watch time. A new watcher does not know
    // the item, so registered_ is cleared and registration is tried again.
    static void watcherAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        SV_LOG("INFO", "Tray: the status notifier watcher is %s", owner);
        item->watcherPresent_ = true;
        item->registered_ = false;
        item->tryRegister();
    }

    // The next watcherAppeared registers the item again.
    static void watcherVanished(GDBusConnection*, const char*, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        if (item->watcherPresent_) SV_LOG("INFO", "%s", "Tray: the status notifier watcher went away");
        item->watcherPresent_ = false;
        item->registered_ = false;
    }

    // Every file event restarts the settle timer through profileChanged.
    static void profileFileChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->profileChanged();
    }

    // The id is cleared before the refresh, so neither profileChanged nor the destructor removes a
    // source that has already run. G_SOURCE_REMOVE makes it one-shot.
    static gboolean profileSettled(gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        item->refreshSource_ = 0;
        item->refreshMenu();
        return G_SOURCE_REMOVE;
    }

    // The call is finished and the heap weak_ptr made in tryRegister is deleted exactly once, even
    // when the item is already gone; in that case nothing is logged.
    static void registerAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        StatusNotifierItem* item = alive(data);
        delete static_cast<std::weak_ptr<StatusNotifierItem*>*>(data);
        if (reply) g_variant_unref(reply);
        if (item && reply) {
            item->registered_ = true;
            SV_LOG("INFO", "Tray: the icon is registered as %s", item->serviceName_.c_str());
        } else if (item) {
            SV_LOG("WARNING", "Tray: the status notifier watcher refused the icon: %s",
                   error ? error->message : "no reason given");
        }
        if (error) g_error_free(error);
    }
};

// The service name carries the process id, so pid 4242 gives "org.kde.StatusNotifierItem-4242-1".
// self_ is the shared anchor whose weak copies go to deferred and asynchronous work.
StatusNotifierItem::StatusNotifierItem(SorvaneAgentTaskBarIcon& icon, GDBusConnection* bus,
                                       const std::vector<wxImage>& pictures)
    : icon_(icon),
      bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      pixmaps_(g_variant_ref_sink(iconPixmaps(pictures))),
      serviceName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      iconName_(iconInstalled() ? kIconName : ""),
      menu_(icon.describeMenu()),
      self_(std::make_shared<StatusNotifierItem*>(this)) {
    // Static tables shared by every instance; each registration passes this as its data.
    static const GDBusInterfaceVTable itemTable = {Callbacks::itemCall, Callbacks::getProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {Callbacks::menuCall, Callbacks::getProperty, nullptr, {}};
    GError* error = nullptr;
    // On failure the returned id is 0, which makes the destructor skip unregistering it.
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, interfaceInfo(kItemInterface), &itemTable,
                                                    this, nullptr, &error);
    if (error) {
        SV_LOG("WARNING", "Tray: cannot put the icon on the bus: %s", error->message);
        g_clear_error(&error);
    }
    menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, interfaceInfo(kMenuInterface), &menuTable,
                                                    this, nullptr, &error);
    if (error) {
        SV_LOG("WARNING", "Tray: cannot put the menu on the bus: %s", error->message);
        g_clear_error(&error);
    }
    // The name-acquired and name-lost callbacks run later, from the main context, not during this
    // call.
    nameOwner_ = g_bus_own_name_on_connection(bus_, serviceName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              Callbacks::nameAcquired, Callbacks::nameLost, this, nullptr);
    // watcherAppeared also fires later if the watcher already exists; together with nameAcquired
    // it leads to tryRegister.
    watcherWatch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   Callbacks::watcherAppeared, Callbacks::watcherVanished, this,
                                                   nullptr);
    // sorvane-cli, another agent process or this one's retry may change what
    // the menu lists at any time.
    GFile* profile = g_file_new_for_path(ProfileStore::current().path().c_str());
    // If the profile cannot be watched, the menu is read again only on AboutToShow for the root
    // and on menuMayHaveChanged.
    profileMonitor_ = g_file_monitor_file(profile, G_FILE_MONITOR_NONE, nullptr, &error);
    g_object_unref(profile);
    if (profileMonitor_) {
        g_signal_connect(profileMonitor_, "changed", G_CALLBACK(Callbacks::profileFileChanged), this);
    } else {
        SV_LOG("WARNING",
               "Tray: the menu is read again only when it opens, as the profile cannot be watched: %s",
               error ? error->message : "no reason given");
        g_clear_error(&error);
    }
    // The most recently constructed item becomes the one that menuMayHaveChanged refreshes.
    liveItem = this;
}

// self_ is reset before anything else, so pending CallAfter lambdas and register replies find no
// item. The settle timer is removed, since it holds a raw this. Handlers are disconnected before
// the monitor is cancelled, and the bus name and watch are dropped before the objects. Last, the
// pixmap and bus references taken in the constructor are released.
StatusNotifierItem::~StatusNotifierItem() {
    if (liveItem == this) liveItem = nullptr;
    self_.reset();
    if (refreshSource_) g_source_remove(refreshSource_);
    if (profileMonitor_) {
        g_signal_handlers_disconnect_by_data(profileMonitor_, this);
        g_file_monitor_cancel(profileMonitor_);
        g_object_unref(profileMonitor_);
    }
    if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
    if (nameOwner_) g_bus_unown_name(nameOwner_);
    if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
    if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
    g_variant_unref(pixmaps_);
    g_object_unref(bus_);
}

// Runs from nameAcquired and watcherAppeared and does nothing until both flags are set.
// NO_AUTO_START keeps the call from starting a watcher. The reply is awaited for up to 5000 ms,
// and the heap weak_ptr is freed in registerAnswered.
void StatusNotifierItem::tryRegister() {
    if (!nameOwned_ || !watcherPresent_) return;
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", serviceName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, Callbacks::registerAnswered,
                           new std::weak_ptr<StatusNotifierItem*>(self_));
}

// Searches only two levels: top entries and their direct children. Deeper ids are treated as
// unknown. The returned pointer lives in menu_ and is invalid after refreshMenu replaces the menu.
const TrayMenuEntry* StatusNotifierItem::find(int id) const {
    for (const TrayMenuEntry& entry : menu_) {
        if (entry.id == id) return &entry;
        for (const TrayMenuEntry& child : entry.children)
            if (child.id == id) return &child;
    }
    return nullptr;
}

GVariant* StatusNotifierItem::layout(int parent, int depth) const {
    return layout(parent, depth, nullptr);
}

// Parent 0 is the root; an unknown parent gives null. The result is sunk, so the caller owns one
// reference and must unref it.
GVariant* StatusNotifierItem::layout(int parent, int depth, GVariant* names) const {
    const TrayMenuEntry* entry = parent == 0 ? nullptr : find(parent);
    if (parent != 0 && !entry) return nullptr;
    return g_variant_ref_sink(layoutOf(parent, entry, entry ? entry->children : menu_, depth, names));
}

// Each file event cancels the pending timer and starts a new 50 ms one. Three events 10 ms apart
// give a single refresh 50 ms after the third.
void StatusNotifierItem::profileChanged() {
    if (refreshSource_) g_source_remove(refreshSource_);
    refreshSource_ = g_timeout_add(kProfileSettleMs, Callbacks::profileSettled, this);
}

// Does nothing while no item is live.
void StatusNotifierItem::menuMayHaveChanged() {
    if (liveItem) liveItem->refreshMenu();
}

// The whole model is compared. When nothing differs, neither the revision nor the signal changes.
// The broadcast LayoutUpdated names parent 0, telling hosts to reread the whole tree.
bool StatusNotifierItem::refreshMenu() {
    TrayMenuModel fresh = icon_.describeMenu();
    if (fresh == menu_) return false;
    menu_ = std::move(fresh);
    ++revision_;
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    return true;
}

// Only "clicked" acts. The root, submenus, disabled entries and unknown ids are ignored.
void StatusNotifierItem::event(int id, const char* event) {
    if (g_strcmp0(event, "clicked") != 0 || !wxTheApp) return;
    const TrayMenuEntry* entry = find(id);
    if (!entry || entry->submenu || !entry->enabled) return;
    // After the answer, on the window thread: the handler may open a box.
    const std::weak_ptr<StatusNotifierItem*> weak = self_;
    wxTheApp->CallAfter([weak, id] {
        if (const auto self = weak.lock()) (*self)->icon_.choose(id);
    });
}

// Builds the XDG data folders: XDG_DATA_HOME, or $HOME/.local/share, followed by XDG_DATA_DIRS, or
// the default /usr/local/share:/usr/share. It then looks for the icon in the hicolor theme as a
// PNG at five sizes, or as a scalable SVG.
bool StatusNotifierItem::iconInstalled() {
    std::vector<std::string> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home)
        folders.push_back(home);
    else if (const char* user = std::getenv("HOME"))
        folders.push_back(std::string(user) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    // Running up to and including list.size() catches the last part, and empty parts are skipped.
    // "/a::/b" yields "/a" at end 2, skips the empty part at 3, then takes "/b" with end clamped
    // to 6, and start 7 ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& folder : folders) {
        const std::string theme = folder + "/icons/hicolor/";
        for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48"})
            if (g_file_test((theme + size + "/apps/" + kIconName + ".png").c_str(), G_FILE_TEST_IS_REGULAR))
                return true;
        if (g_file_test((theme + "scalable/apps/" + kIconName + ".svg").c_str(), G_FILE_TEST_IS_REGULAR))
            return true;
    }
    return false;
}

// Scales one picture to every size in kIconSizes; an invalid picture yields an empty array.
GVariant* StatusNotifierItem::iconPixmaps(const wxImage& picture) {
    std::vector<wxImage> pictures;
    if (picture.IsOk())
        for (const int size : kIconSizes) pictures.push_back(picture.Scale(size, size, wxIMAGE_QUALITY_HIGH));
    return iconPixmaps(pictures);
}

// Invalid or non-square pictures are skipped. wxImage keeps three RGB bytes per pixel and alpha as
// a separate plane, and each pixel is repacked into four bytes. The result is floating; the
// constructor sinks it.
GVariant* StatusNotifierItem::iconPixmaps(const std::vector<wxImage>& pictures) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    for (const wxImage& picture : pictures) {
        if (!picture.IsOk() || picture.GetWidth() != picture.GetHeight()) continue;
        const int size = picture.GetWidth();
        const unsigned char* rgb = picture.GetData();
        const unsigned char* alpha = picture.HasAlpha() ? picture.GetAlpha() : nullptr;
        // The size_t cast makes size*size*4 multiply in size_t rather than int.
        std::vector<guchar> argb(static_cast<std::size_t>(size) * size * 4);
        for (int i = 0; i < size * size; ++i) {
            // ARGB32 in network byte order: A, R, G, B.
            argb[i * 4 + 0] = alpha ? alpha[i] : 255;
            argb[i * 4 + 1] = rgb[i * 3 + 0];
            argb[i * 4 + 2] = rgb[i * 3 + 1];
            argb[i * 4 + 3] = rgb[i * 3 + 2];
        }
        // The fixed array copies argb, so the vector may be freed at the end of the loop body.
        g_variant_builder_add(&pixmaps, "(ii@ay)", size, size,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&pixmaps);
}
