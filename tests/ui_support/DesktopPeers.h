#pragma once
// The desktop's side of the session bus, played by the tests on the program's
// own bus: a status notifier watcher (as KDE Plasma or GNOME's AppIndicator
// extension run), a notification server, and calls to the agent's objects.
// Everything runs on this thread's main loop, which the tests pump.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

namespace ui_test {

// A reply to a call on the bus: the value (a new reference, or null) or the error.
struct BusReply {
    GVariant* value = nullptr;
    std::string error;
    BusReply() = default;
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;
    BusReply(BusReply&& other) noexcept : value(other.value), error(std::move(other.error)) { other.value = nullptr; }
    ~BusReply() {
        if (value) g_variant_unref(value);
    }
};

// A connection of the test's own to the program's bus.
class BusPeer {
public:
    BusPeer();
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    GDBusConnection* connection() const { return connection_; }
    std::string uniqueName() const;
    // Calls and pumps the loop until the answer (at most 10 s).
    BusReply call(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& method, GVariant* parameters);
    // A property through org.freedesktop.DBus.Properties.Get (new reference or null).
    GVariant* property(const std::string& destination, const std::string& path, const std::string& interface,
                       const std::string& name);
    // Takes a well-known name and waits until the bus gave it; false if not.
    bool own(const std::string& name);

protected:
    GDBusConnection* connection_ = nullptr;
    unsigned owner_ = 0;
    int ownState_ = 0;  // 1 owned, -1 refused or lost
};

// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher: records every
// RegisterStatusNotifierItem with its sender.
class TestWatcher : public BusPeer {
public:
    struct Registration {
        std::string service;  // as given
        std::string sender;   // the unique name that gave it
    };
    TestWatcher();
    ~TestWatcher();
    const std::vector<Registration>& registrations() const { return registrations_; }
    // Waits up to `limit` for the n-th registration.
    bool registered(std::size_t n, std::chrono::milliseconds limit);

private:
    static void answer(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation*, gpointer);
    static GVariant* get(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer);
    unsigned object_ = 0;
    std::vector<Registration> registrations_;
};

// org.freedesktop.Notifications at /org/freedesktop/Notifications.
class TestNotificationServer : public BusPeer {
public:
    struct Notice {
        std::string appName, summary, body;
        std::string icon;                  // app_icon
        std::vector<std::string> actions;  // key, label, key, label...
        int imageWidth = 0;                // of the "image-data" hint, 0 without
        guint32 id = 0;
    };
    // `actions`: whether GetCapabilities says "actions".
    explicit TestNotificationServer(bool actions = false);
    ~TestNotificationServer();
    const std::vector<Notice>& notices() const { return notices_; }
    // The diver chose the action `key` of notice `id`.
    void invoke(guint32 id, const std::string& key);

private:
    static void answer(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation*, gpointer);
    unsigned object_ = 0;
    bool actions_ = false;
    std::vector<Notice> notices_;
};

}  // namespace ui_test
