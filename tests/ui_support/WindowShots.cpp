// The states of the main window, the upload progress dialog and the tray menu
// for sorvane-screenshots, each reached the way a diver reaches it: the agent
// signs in to the development service, the ports come from a fake device tree,
// the jobs are real ones (the emulators, the stand-in libdivecomputer) started
// with the "Upload Dives" button, and the menu is the tray icon's own.
#include <dlfcn.h>
#include <stdlib.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/settings.h>

#include <filesystem>

#include "agent/DiveMarkStore.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "computers_factory/FakeSysfs.h"
#include "support/FakeBluezRun.h"
#include "support/PrivateBus.h"
#include "support/TestPaths.h"
#include "ui/BluetoothPin.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/StatusNotifierItem.h"
#include "ui/TaskBarIcon.h"
#include "ui/sorvane_agent_images.h"
#include "ui_support/Screenshots.h"
#include "ui_support/UserActions.h"
#include "ui_windows/WindowProbes.h"

namespace screenshots {
namespace {

using job_harness::DevService;
using windows_test::MainProbe;
using windows_test::ProgressProbe;
using namespace profile_keys;

// Each state runs in a process of its own: what it builds lives until that process ends.
MainProbe* g_main = nullptr;
ProgressProbe* g_progress = nullptr;
std::unique_ptr<FakeSysfs> g_devices;

// Message boxes are answered at once, as the diver would, so that no state
// waits for one.
class AnswerMessageBoxes : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        return dynamic_cast<wxMessageDialogBase*>(dialog) ? wxID_OK : wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The stand-in library with the scenario (its built-in one when empty).
void useStandin(Context& c, const std::string& scenario) {
    setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN, 1);
    if (scenario.empty()) return;
    const std::string path = c.home + "/scenario";
    job_harness::writeFile(path, scenario);
    setenv("LIBDC_STANDIN_SCENARIO", path.c_str(), 1);
}

// The Suunto cable and a Prolific adapter (both fit the Suunto driver), or
// two adapters of no supported computer.
void fakeDevices(Context& c, bool suuntoCable) {
    setenv("TEST_TMPDIR", c.home.c_str(), 1);  // the tree goes with the home folder
    g_devices = std::make_unique<FakeSysfs>();
    if (suuntoCable) {
        g_devices->addUsbSerial("ttyUSB0", 1, "0403", "f680");
        g_devices->addUsbSerial("ttyUSB1", 2, "067b", "2303");
    } else {
        g_devices->addUsbSerial("ttyUSB0", 1, "0403", "6001", "FT232R USB UART");
        g_devices->addUsbSerial("ttyUSB1", 2, "1a86", "7523", "USB2.0-Serial");
    }
    setenv("SORVANE_SYSFS_ROOT", g_devices->root().c_str(), 1);
}

void signIn(Context& c) {
    c.startService();
    if (!SorvaneAgent::instance().login_email(DevService::kEmail, DevService::kPassword))
        throw std::runtime_error("cannot sign in: " + SorvaneAgent::instance().getErrors());
}

void chooseComputer(const std::string& make, const std::string& model, bool portByHand) {
    ProfileStore::current().write(kDiveComputerMake, make);
    ProfileStore::current().write(kDiveComputerModel, model);
    if (portByHand) ProfileStore::current().write(kSelectPortManual, "1");
}

// The windows as the application makes them at start.
MainProbe* openMain() {
    g_main = new MainProbe;
    g_progress = new ProgressProbe;
    g_main->setProgressDialog(g_progress);
    g_progress->setMainFrame(g_main);
    setCurrentDialog(g_main, true);
    return g_main;
}

void pressUploadDives() {
    static AnswerMessageBoxes answer;
    answer.Register();
    ui_test::click(g_main->uploadDivesButton);
}

// Starts the job from the main window; the progress dialog is in front.
wxTopLevelWindow* startJob(Context&) {
    openMain();
    pressUploadDives();
    return g_progress;
}

// ---- Bluetooth ----

// The stand-in's models with one reached over Bluetooth LE.
const char kBluetoothModels[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n";
const char kFoundPerdix[] = "Perdix 2 (Bluetooth LE)";

// A system bus of the state's own with the tests' BlueZ on it (ended before the bus).
struct BluetoothAround {
    std::unique_ptr<test_bus::PrivateBus> bus;
    std::unique_ptr<test_bluez::FakeBluezRun> air;
};

// A Perdix 2 and a speaker around; the drivers reach Bluetooth LE as the tray
// program's do.
void bluetoothAround(Context& c) {
    const std::string folder = c.home + "/system-bus";
    std::filesystem::create_directories(folder);
    auto around = std::make_shared<BluetoothAround>();
    around->bus = std::make_unique<test_bus::PrivateBus>(folder);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", around->bus->address().c_str(), 1);
    around->air = std::make_unique<test_bluez::FakeBluezRun>(
        *around->bus, "",
        std::vector<std::string>{"--device", "C4:7C:8D:6A:01:FF,Perdix 2", "--device", "F8:DF:15:2A:9B:10,JBL Flip 5"});
    c.held.push_back(around);
    useBluetoothLE();
}

void pressScan() {
    ui_test::click(g_main->scanButton);
}

bool perdixListed() {
    return g_main->selectPortChoice->FindString(kFoundPerdix, true) != wxNOT_FOUND;
}

bool statusIs(const char* text) {
    return g_progress->statusText->GetLabel() == wxString::FromUTF8(text);
}

bool finished(Context&) {
    return g_progress->doneButton->IsShown();
}

const char kComputerUpload[] = "path=/api/computerupload.json";

// ---- the tray menu ----

// Four finished uploads and two pending ones, made in October 2014.
void writeUploadRecords() {
    const struct {
        int day, hour, minute;
        bool pending;
    } records[] = {{3, 9, 12, false},   {8, 18, 40, false}, {12, 7, 5, false},
                   {19, 16, 30, false}, {24, 11, 55, true}, {27, 20, 15, true}};
    for (const auto& r : records) {
        std::tm when{};
        when.tm_year = 114;
        when.tm_mon = 9;
        when.tm_mday = r.day;
        when.tm_hour = r.hour;
        when.tm_min = r.minute;
        when.tm_isdst = -1;
        const std::string link =
            r.pending ? "" : "https://sorvane.example/uploads/2014-10-" + std::to_string(r.day);
        UploadHistory::addRecord(link, r.pending, std::mktime(&when));
    }
}

// GTK is loaded with wx; its headers are not on this program's path.
template <typename Function>
Function gtk(const char* name) {
    auto* function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    if (!function) throw std::runtime_error(std::string(name) + " not found");
    return function;
}

bool mapped(void* widget) {
    return gtk<int (*)(void*)>("gtk_widget_get_mapped")(widget) != 0;
}

// The menu pops up over a plain frame, which gives the capture its place on
// the screen: opened as the tray host opens it, then with one submenu open.
struct TrayMenuShot {
    wxFrame* frame = nullptr;
    SorvaneAgentTaskBarIcon* icon = nullptr;
    wxMenu* menu = nullptr;
    int submenuId = 0;
    int step = 0;
};
TrayMenuShot g_tray;

wxTopLevelWindow* openTrayFrame(int submenuId) {
    g_tray.submenuId = submenuId;
    g_tray.frame = new wxFrame(nullptr, wxID_ANY, "SorvaneAgent", wxPoint(0, 0), wxSize(440, 240));
    return g_tray.frame;
}

bool trayMenuOpen(Context&) {
    enum { NORTH_WEST = 1 };  // GdkGravity
    switch (g_tray.step) {
        case 0:
            if (!mapped(g_tray.frame->GetHandle())) return false;
            g_tray.icon = new SorvaneAgentTaskBarIcon;
            g_tray.menu = g_tray.icon->CreatePopupMenu();
            gtk<void (*)(void*, void*, int, int, const void*)>("gtk_menu_popup_at_widget")(
                g_tray.menu->m_menu, g_tray.frame->GetHandle(), NORTH_WEST, NORTH_WEST, nullptr);
            g_tray.step = 1;
            return false;
        case 1:
            if (!mapped(g_tray.menu->m_menu)) return false;
            gtk<void (*)(void*, void*)>("gtk_menu_shell_select_item")(
                g_tray.menu->m_menu, g_tray.menu->FindChildItem(g_tray.submenuId)->GetMenuItem());
            g_tray.step = 2;
            return false;
        default:
            return mapped(g_tray.menu->FindChildItem(g_tray.submenuId)->GetSubMenu()->m_menu);
    }
}

// ---- the tray menu as a status notifier host draws it ----

// One item of a dbusmenu layout.
struct LayoutRow {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool submenu = false;
    std::vector<LayoutRow> children;
};

std::vector<LayoutRow> rowsOf(GVariant* node) {
    std::vector<LayoutRow> rows;
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        LayoutRow row;
        g_variant_get_child(child, 0, "i", &row.id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = "";
        const char* display = "";
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "children-display", "&s", &display);
        // A host shows "__" as one underscore and takes a lone one for the access key.
        const std::string raw = label;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] != '_') {
                row.label += raw[k];
            } else if (k + 1 < raw.size() && raw[k + 1] == '_') {
                row.label += '_';
                ++k;
            }
        }
        row.enabled = enabled;
        row.submenu = std::string(display) == "submenu";
        if (row.submenu) row.children = rowsOf(child);
        rows.push_back(row);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return rows;
}

// The menu the item's GetLayout gives, drawn as a host draws it: the menu
// with the pending uploads open beside it, in the desktop's menu colours and
// the dialogs' font.
class LayoutView : public wxPanel {
public:
    LayoutView(wxWindow* parent, std::vector<LayoutRow> rows, int openId)
        : wxPanel(parent), rows_(std::move(rows)), openId_(openId) {
        SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_APPWORKSPACE));
        Bind(wxEVT_PAINT, &LayoutView::onPaint, this);
        wxClientDC dc(this);
        dc.SetFont(GetFont());
        rowHeight_ = dc.GetCharHeight() + 12;
        SetMinSize(wxSize(2 * kColumn + 3 * kMargin, static_cast<int>(rows_.size() + 1) * rowHeight_ + 2 * kMargin));
    }

private:
    static constexpr int kColumn = 220;
    static constexpr int kMargin = 12;

    void drawColumn(wxPaintDC& dc, const std::vector<LayoutRow>& rows, int x, int y, int* openRowY) {
        const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
        const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT);
        const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
        const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
        const wxColour highlightText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
        dc.SetPen(wxPen(grey));
        dc.SetBrush(wxBrush(menu));
        dc.DrawRectangle(x, y, kColumn, static_cast<int>(rows.size()) * rowHeight_ + 8);
        int top = y + 4;
        for (const LayoutRow& row : rows) {
            const bool open = row.id == openId_;
            if (open) {
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(highlight));
                dc.DrawRectangle(x + 1, top, kColumn - 2, rowHeight_);
                if (openRowY) *openRowY = top;
            }
            dc.SetTextForeground(open ? highlightText : row.enabled ? text : grey);
            const int textY = top + (rowHeight_ - dc.GetCharHeight()) / 2;
            dc.DrawText(wxString::FromUTF8(row.label), x + 14, textY);
            if (row.submenu) dc.DrawText(wxString::FromUTF8("\u25B8"), x + kColumn - 20, textY);
            top += rowHeight_;
        }
    }

    void onPaint(wxPaintEvent&) {
        wxPaintDC dc(this);
        dc.SetFont(GetFont());
        int openY = kMargin;
        drawColumn(dc, rows_, kMargin, kMargin, &openY);
        for (const LayoutRow& row : rows_)
            if (row.id == openId_) drawColumn(dc, row.children, kMargin + kColumn - 4, openY - 4, nullptr);
    }

    std::vector<LayoutRow> rows_;
    int openId_;
    int rowHeight_ = 24;
};

struct DBusMenuShot {
    GDBusConnection* connection = nullptr;
    SorvaneAgentTaskBarIcon* icon = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
};
DBusMenuShot g_dbusMenu;

wxTopLevelWindow* openDBusMenu(Context& c) {
    const std::string runtime = c.home + "/run";
    std::filesystem::create_directories(runtime);
    // Held by the state, whose end stops the bus: the state's process leaves
    // by _exit, which runs no destructor of a global.
    auto bus = std::make_shared<test_bus::PrivateBus>(runtime);
    c.held.push_back(bus);
    g_dbusMenu.connection = bus->connect();
    if (!g_dbusMenu.connection) throw std::runtime_error("no private bus for the menu");
    g_dbusMenu.icon = new SorvaneAgentTaskBarIcon;
    g_dbusMenu.item = std::make_unique<StatusNotifierItem>(*g_dbusMenu.icon, g_dbusMenu.connection,
                                                           SorvaneAgentTaskBarIcon::pictures());
    // What GetLayout(0, -1, []) answers a host.
    GVariant* layout = g_dbusMenu.item->layout(0, -1);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "SorvaneAgent", wxPoint(0, 0), wxDefaultSize,
                              wxFRAME_NO_TASKBAR | wxBORDER_NONE);
    auto* view = new LayoutView(frame, rowsOf(layout), 10003);
    g_variant_unref(layout);
    frame->SetClientSize(view->GetMinSize());
    return frame;
}

// The tray icon as a panel shows it at 16, 22 and 24 px, on a light and a
// dark panel, and the same four times larger to look at its pixels.
wxTopLevelWindow* openTrayIcons(Context&) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "SorvaneAgent", wxPoint(0, 0), wxDefaultSize,
                              wxFRAME_NO_TASKBAR | wxBORDER_NONE);
    auto* panel = new wxPanel(frame);
    std::vector<wxImage> icons;
    for (const wxImage& image : SorvaneAgentTaskBarIcon::pictures())
        if (image.GetWidth() <= 24) icons.push_back(image);
    panel->Bind(wxEVT_PAINT, [panel, icons](wxPaintEvent&) {
        wxPaintDC dc(panel);
        const wxColour panels[] = {wxColour(240, 240, 240), wxColour(43, 43, 43)};
        int y = 0;
        for (const wxColour& colour : panels) {
            dc.SetBrush(wxBrush(colour));
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.DrawRectangle(0, y, 400, 128);
            int x = 8;
            for (const wxImage& icon : icons) {
                dc.DrawBitmap(wxBitmap(icon), x, y + 8 + (24 - icon.GetHeight()) / 2, true);
                x += 32;
            }
            x = 8;
            for (const wxImage& icon : icons) {
                const int big = icon.GetWidth() * 4;
                dc.DrawBitmap(wxBitmap(icon.Scale(big, big, wxIMAGE_QUALITY_NEAREST)), x, y + 40, true);
                x += big + 12;
            }
            y += 128;
        }
    });
    frame->SetClientSize(400, 256);
    return frame;
}

}  // namespace

std::vector<Shot> windowShots() {
    return {
        {"main_login_panel",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_login_saved_email",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             ProfileStore::current().write(kLoginEmail, DevService::kEmail);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_upload_panel",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, true);
             signIn(c);
             // Ports chosen by hand: the port list is shown.
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", true);
             ProfileStore::current().write(kDiveComputerPort, "Suunto USB Serial Port");
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_ports_without_description",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             // An adapter that names nothing: listed by its device path.
             g_devices->addUsbSerial("ttyUSB2", 3, "1234", "0000");
             signIn(c);
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", true);
         },
         [](Context&) -> wxTopLevelWindow* {
             openMain();
             g_main->selectPortChoice->SetSelection(g_main->selectPortChoice->GetCount() - 1);
             return g_main;
         },
         nullptr},
        {"main_no_ports",
         [](Context& c) {
             useStandin(c, "");
             setenv("TEST_TMPDIR", c.home.c_str(), 1);
             g_devices = std::make_unique<FakeSysfs>();
             setenv("SORVANE_SYSFS_ROOT", g_devices->root().c_str(), 1);
             signIn(c);
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", true);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_without_libdivecomputer",
         [](Context& c) {
             setenv("SORVANE_LIBDIVECOMPUTER", (c.home + "/no-libdivecomputer.so.0").c_str(), 1);
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Mares", "M2 (Sorvane internal driver)", false);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_port_panel_after_failed_detection",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", false);
         },
         [](Context&) -> wxTopLevelWindow* {
             openMain();
             pressUploadDives();  // no Suunto cable: the ports are offered
             return g_main;
         },
         nullptr},
        {"main_bluetooth_scanning",
         [](Context& c) {
             useStandin(c, kBluetoothModels);
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Shearwater", "Perdix 2", false);
             bluetoothAround(c);
         },
         [](Context&) -> wxTopLevelWindow* {
             openMain();
             pressScan();
             return g_main;
         },
         // Found, and still looking.
         [](Context&) { return perdixListed() && !g_main->scanButton->IsEnabled(); }},
        {"main_bluetooth_found",
         [](Context& c) {
             useStandin(c, kBluetoothModels);
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Shearwater", "Perdix 2", false);
             bluetoothAround(c);
         },
         [](Context&) -> wxTopLevelWindow* {
             openMain();
             pressScan();
             return g_main;
         },
         [](Context&) {
             return g_main->scanButton->IsEnabled() && g_main->selectPortChoice->GetStringSelection() == kFoundPerdix;
         }},
        {"progress_downloading_45",
         [](Context& c) {
             useStandin(c,
                        "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                        "event progress 45 100\nwait_cancel\n");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Suunto", "Vyper", true);
         },
         startJob, [](Context&) { return g_progress->percentText->GetLabel() == "45 %"; }},
        {"progress_uploading",
         [](Context& c) {
             // The library reports its progress (the own drivers do not).
             useStandin(c, "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\ngenerate 12 60\n");
             fakeDevices(c, false);
             signIn(c);
             c.service->addFault(std::string("slow,delay=4000,") + kComputerUpload);
             chooseComputer("Suunto", "Vyper", true);
         },
         startJob,
         [](Context&) {
             return statusIs("Uploading to Sorvane\u2026") && g_progress->percentText->GetLabel() == "100 %";
         }},
        {"progress_finished_sent",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Mares", "M2 Emulator", true);
         },
         startJob, finished},
        {"progress_finished_offline",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Mares", "M2 Emulator", true);
         },
         [](Context& c) -> wxTopLevelWindow* {
             // Offline only now: opening, the main window fetches the diver's picture.
             openMain();
             c.service->goOffline();
             pressUploadDives();
             return g_progress;
         },
         finished},
        {"progress_nothing_new",
         [](Context& c) {
             setenv("SORVANE_ONLY_NEW_DIVES", "true", 1);  // before the agent reads its settings
             fakeDevices(c, false);
             signIn(c);
             // The emulator's newest dive has left the agent already.
             dive_marks::store("MARES EMU", "", DiveMark{"2010-06-29 14:14:00", ""});
             chooseComputer("Mares", "M2 Emulator", true);
         },
         startJob, finished},
        {"tray_menu", [](Context&) { writeUploadRecords(); }, [](Context&) { return openTrayFrame(10003); },
         trayMenuOpen},
        {"tray_menu_last_uploads", [](Context&) { writeUploadRecords(); },
         [](Context&) { return openTrayFrame(10004); }, trayMenuOpen},
        {"tray_dbusmenu", [](Context&) { writeUploadRecords(); }, openDBusMenu, nullptr},
        {"tray_icon", [](Context&) {}, openTrayIcons, nullptr},
        {"tray_dbusmenu_nothing_uploaded", nullptr, openDBusMenu, nullptr},
    };
}

}  // namespace screenshots
