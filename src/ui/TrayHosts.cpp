/*
 * Watches for the two kinds of tray host and calls one callback when either appears or goes away.
 * The status notifier watcher is followed by its bus name through GDBus, and the X11 tray manager
 * through a second X connection whose events are read from the GLib main loop. The callback fires
 * only on a change: the bus callbacks compare against watcherPresent_, and readX compares the
 * manager window before and after. The destructor undoes the construction steps in reverse order.
 */
#include "ui/TrayHosts.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib-unix.h>

#include <cstdlib>

#include "foundation/Logger.h"
#include "ui/StatusNotifierItem.h"

namespace {

Display* asDisplay(void* display) {
    return static_cast<Display*>(display);
}

// A window that ends between our look and our request is no fault.
int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

struct TrayHostWatch::Callbacks {
    static void appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* watch = static_cast<TrayHostWatch*>(data);
        const bool was = watch->watcherPresent_;
        watch->watcherPresent_ = true;
        // Notifies only on a change from absent to present, so a repeated appeared call stays
        // silent.
        if (!was && watch->changed_) watch->changed_();
    }

    static void vanished(GDBusConnection*, const char*, gpointer data) {
        auto* watch = static_cast<TrayHostWatch*>(data);
        const bool was = watch->watcherPresent_;
        watch->watcherPresent_ = false;
        if (was && watch->changed_) watch->changed_();
    }

    static gboolean readable(gint, GIOCondition condition, gpointer data) {
        auto* watch = static_cast<TrayHostWatch*>(data);
        // After a hang-up the source is removed and its id zeroed, so the destructor does not
        // remove it again; the X tray is no longer watched from then on.
        if (condition & (G_IO_HUP | G_IO_ERR)) {
            SV_LOG("INFO", "%s", "Tray: the X display closed the connection of the tray watch");
            watch->xSource_ = 0;
            return G_SOURCE_REMOVE;
        }
        watch->readX();
        return G_SOURCE_CONTINUE;
    }
};

TrayHostWatch::TrayHostWatch(GDBusConnection* bus, std::function<void()> changed)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), changed_(std::move(changed)) {
    if (bus_)
        nameWatch_ = g_bus_watch_name_on_connection(bus_, StatusNotifierItem::kWatcherName,
                                                    G_BUS_NAME_WATCHER_FLAGS_NONE, Callbacks::appeared,
                                                    Callbacks::vanished, this, nullptr);
    // A connection of our own: the toolkit's own is not ours to select events on.
    const char* name = std::getenv("DISPLAY");
    // Without DISPLAY, only the bus name is watched.
    if (!name || !*name) return;
    Display* display = XOpenDisplay(name);
    if (!display) {
        SV_LOG("INFO", "Tray: the X display %s cannot be watched for a tray", name);
        return;
    }
    display_ = display;
    // The selection name carries the screen number, for example _NET_SYSTEM_TRAY_S0 on screen 0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    trayAtom_ = XInternAtom(display, selection.c_str(), False);
    managerAtom_ = XInternAtom(display, "MANAGER", False);
    // A new manager announces itself to the root window's structure listeners.
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    followManager();
    xSource_ =
        g_unix_fd_add(ConnectionNumber(display), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      Callbacks::readable, this);
    // Requests still in the buffer would otherwise wait for the next event.
    XFlush(display);
}

TrayHostWatch::~TrayHostWatch() {
    if (xSource_) g_source_remove(xSource_);
    if (display_) XCloseDisplay(asDisplay(display_));
    if (nameWatch_) g_bus_unwatch_name(nameWatch_);
    if (bus_) g_object_unref(bus_);
}

void TrayHostWatch::followManager() {
    Display* display = asDisplay(display_);
    const Window owner = XGetSelectionOwner(display, trayAtom_);
    // Same owner as before, None included: there is nothing new to select.
    if (owner == manager_) return;
    manager_ = owner;
    if (owner == None) return;
    // Its window's end is the manager's end. It may already be gone: no error.
    XErrorHandler previous = XSetErrorHandler(ignoreXError);
    XSelectInput(display, owner, StructureNotifyMask);
    // XSync makes any error from the selection arrive while ignoreXError is still installed.
    XSync(display, False);
    XSetErrorHandler(previous);
    // The owner may have changed while its window was being selected; following again catches the
    // new one.
    if (XGetSelectionOwner(display, trayAtom_) != owner) followManager();
}

void TrayHostWatch::readX() {
    Display* display = asDisplay(display_);
    bool trayChanged = false;
    // Drains every queued event before acting, so a burst of events leads to at most one
    // followManager call and one callback.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // A MANAGER client message whose data.l[1] is this screen's tray selection announces a new
        // manager.
        if (event.type == ClientMessage && event.xclient.message_type == managerAtom_ &&
            static_cast<unsigned long>(event.xclient.data.l[1]) == trayAtom_)
            trayChanged = true;
        else if (event.type == DestroyNotify && manager_ != 0 && event.xdestroywindow.window == manager_)
            trayChanged = true;
    }
    if (!trayChanged) return;
    const unsigned long before = manager_;
    followManager();
    // Example: a manager replaced within one burst gives a single notification. A destroy with no
    // new owner sets manager_ to None and notifies as well.
    if (manager_ != before && changed_) changed_();
}
