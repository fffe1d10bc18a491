#pragma once
// The agent's icon for the desktop's status notifier host (KDE Plasma, GNOME
// with the AppIndicator extension, Xfce, Cinnamon, MATE, waybar...): an
// org.kde.StatusNotifierItem object on the session bus, with its menu as a
// com.canonical.dbusmenu object. The menu is the tray icon's own
// (describeMenu), and a chosen item runs the tray icon's own handler.

#include <gio/gio.h>
#include <wx/image.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/TrayMenuModel.h"

class SorvaneAgentTaskBarIcon;

class StatusNotifierItem {
public:
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

    // Puts the item on `bus` and registers it with the watcher whenever one
    // owns its name (now, or each time the name gets a new owner). All D-Bus
    // work runs on the main loop of the thread that creates it.
    // `pictures`: the icon drawn at each size it is offered in.
    StatusNotifierItem(SorvaneAgentTaskBarIcon& icon, GDBusConnection* bus,
                       const std::vector<wxImage>& pictures);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The bus name the item is registered under ("org.kde.StatusNotifierItem-PID-1").
    const std::string& serviceName() const { return serviceName_; }
    // Whether the watcher accepted the last registration.
    bool registered() const { return registered_; }

    // The menu as GetLayout gives it: (ia{sv}av) from item `parent` down to
    // `depth` levels (-1: all); null for an unknown item. A new reference.
    GVariant* layout(int parent, int depth) const;
    unsigned revision() const { return revision_; }
    // Reads the menu from the profile again; true (and LayoutUpdated with a
    // new revision) when it changed. Runs on AboutToShow of the menu's root,
    // whenever the profile file changes (this process or another wrote it),
    // and on menuMayHaveChanged: a host that shows the menu has its size right
    // before it opens it.
    bool refreshMenu();
    // Something the menu shows, that is not in the profile file, changed (the
    // job's start or end): the item on the bus, if any, reads its menu again.
    static void menuMayHaveChanged();

    // The icon's name in the icon theme, and whether the theme has it
    // installed (in a folder of XDG_DATA_HOME or XDG_DATA_DIRS): a host
    // shows a name it cannot find as a broken icon, so only then is it offered.
    static constexpr const char* kIconName = "sorvane-agent-tray";
    static bool iconInstalled();

    // The pictures as IconPixmap gives them, each at its own size.
    static GVariant* iconPixmaps(const std::vector<wxImage>& pictures);
    // One picture scaled to each size the item offers.
    static GVariant* iconPixmaps(const wxImage& picture);

private:
    struct Callbacks;
    friend struct Callbacks;

    void tryRegister();
    // The profile file changed: reads the menu again once the burst of writes is over.
    void profileChanged();
    const TrayMenuEntry* find(int id) const;
    GVariant* layout(int parent, int depth, GVariant* names) const;
    // A dbusmenu event of a known item: "clicked" runs its handler.
    void event(int id, const char* event);

    SorvaneAgentTaskBarIcon& icon_;
    GDBusConnection* bus_;
    GVariant* pixmaps_;
    std::string serviceName_;
    std::string iconName_;  // empty when the theme does not have it
    TrayMenuModel menu_;
    unsigned revision_ = 1;
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
    bool registered_ = false;
    unsigned itemObject_ = 0;
    unsigned menuObject_ = 0;
    unsigned nameOwner_ = 0;
    unsigned watcherWatch_ = 0;
    GFileMonitor* profileMonitor_ = nullptr;
    unsigned refreshSource_ = 0;  // the pending read after a profile change
    // Answers that come after the item is gone find this expired.
    std::shared_ptr<StatusNotifierItem*> self_;
};
