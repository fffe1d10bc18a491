#pragma once
// The tray menu as data: built once from the profile and rendered by each
// kind of tray (a wxMenu for the X11 tray, a D-Bus menu layout for the
// desktop's status notifier host).

#include <string>
#include <utility>
#include <vector>

struct TrayMenuEntry {
    TrayMenuEntry() = default;
    TrayMenuEntry(int id_, std::string label_, bool enabled_ = true, bool submenu_ = false)
        : id(id_), label(std::move(label_)), enabled(enabled_), submenu(submenu_) {}

    int id = 0;
    std::string label;
    bool enabled = true;
    bool submenu = false;  // a submenu title, with `children` (possibly none)
    std::vector<TrayMenuEntry> children;

    bool operator==(const TrayMenuEntry& other) const {
        return id == other.id && label == other.label && enabled == other.enabled && submenu == other.submenu &&
               children == other.children;
    }
    bool operator!=(const TrayMenuEntry& other) const { return !(*this == other); }
};

using TrayMenuModel = std::vector<TrayMenuEntry>;
