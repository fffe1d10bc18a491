/*
 * Builds the tray icon's menu from the saved upload history and login, shows it as a wx popup
 * menu, and routes each chosen item to its handler through a fixed table of ids. describeMenu is
 * the one source of the menu: CreatePopupMenu renders it, and other trays reach the same handlers
 * through choose and activate. describeMenu also fills the per-position record vectors that the
 * numbered pending and last handlers read later. A numbered handler therefore acts on the records
 * of the most recent describeMenu call. Sending a pending upload goes through UploadHistory, with
 * dialogs for the outcomes the diver must see.
 */
#include "ui/TaskBarIcon.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/utils.h>

#include <exception>
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"
#include "ui/AboutDialog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/UpdateCheck.h"
#include "ui/sorvane_agent_images.h"

namespace {

// Item ids. The numbered upload entries take their id from their position in the submenu (1..5 and
// 10..14), and the fixed entries count up from 10002, so the ranges never meet. The event table at
// the end binds five positions per list, matching the five handlers of each kind.
enum {
    ID_LAST_UPLOAD_FIRST = 1,      // 1 .. 5
    ID_PENDING_UPLOAD_FIRST = 10,  // 10 .. 14
    ID_UPLOAD_DIVES = 10002,
    ID_PENDING_UPLOADS,
    ID_LAST_UPLOADS,
    ID_LOGOUT,
    ID_ABOUT,
    ID_LOG,
    ID_UPDATE,
    ID_EXIT,
};

// Texts that sendPendingUpload shows: the offline one for Unreachable, the unanswered one for
// Unanswered, the under-way one when another send holds the record, and the question asked before
// a second send of an upload that may have been received.
const char kOfflineWarning[] =
    "You are currently offline. Connect to the internet and click on pending menu item to upload it.";
const char kUnansweredWarning[] =
    "Sorvane did not answer: it may have received this upload. It stays in the pending menu; check your "
    "uploads on Sorvane before you send it again.";
const char kSendUnderWayWarning[] = "This upload is being sent already.";
const char kSendAgainQuestion[] =
    "A send of this upload got no answer: Sorvane may have received it already.\n"
    "Check your uploads on Sorvane. Send it again?";

// A record without its date (a hand-edited profile) still needs a label: the
// toolkit refuses an empty one.
std::string recordLabel(const UploadHistory::Record& record) {
    // Example: a record numbered 3 with no date reads "Upload 3".
    if (record.dateTime.empty()) return "Upload " + std::to_string(record.number);
    return record.dateTime;
}

// The saved login, as the menu and the logout see it, read from the profile
// alone: the window thread neither makes a request nor waits for the client.
// A saved login that cannot be read counts as none.
bool signedIn() {
    return SorvaneAgent::hasSavedLogin();
}

}  // namespace

SorvaneAgentTaskBarIcon::SorvaneAgentTaskBarIcon(wxTaskBarIconType iconType) : wxTaskBarIcon(iconType) {}

// Decodes each embedded PNG in table order. A picture that does not decode is left out instead of
// failing, so the result may hold fewer images than the table, or none.
std::vector<wxImage> SorvaneAgentTaskBarIcon::pictures() {
    std::vector<wxImage> images;
    for (std::size_t i = 0; i < tray_icon_pngs_count; ++i) {
        wxMemoryInputStream stream(tray_icon_pngs[i].png, tray_icon_pngs[i].pngSize);
        wxImage image(stream, wxBITMAP_TYPE_PNG);
        if (image.IsOk()) images.push_back(image);
    }
    return images;
}

// Each decoded picture becomes one bitmap of the bundle, and the toolkit picks among them by the
// size a tray asks for.
wxBitmapBundle SorvaneAgentTaskBarIcon::bundle() {
    wxVector<wxBitmap> bitmaps;
    for (const wxImage& image : pictures()) bitmaps.push_back(wxBitmap(image));
    return wxBitmapBundle::FromBitmaps(bitmaps);
}

TrayMenuModel SorvaneAgentTaskBarIcon::describeMenu() {
    TrayMenuModel menu;
    // An empty model is returned when the desktop supplies its own quit menu.
    if (haveQuitMenuFromSystem()) return menu;

    menu.push_back({ID_UPLOAD_DIVES, "Upload Dives"});

    // Uploads an older version kept without a record are listed as sorvane-cli lists them.
    UploadHistory::recoverOrphanSlots();
    if (UploadHistory::showsPendingMenu()) {
        TrayMenuEntry pending(ID_PENDING_UPLOADS, "Pending uploads", true, true);
        // These vectors are cleared only here, inside the shown branch. With no pending menu, they
        // keep what the last build stored.
        m_pendingDates.clear();
        m_pendingIndexes.clear();
        // Each child takes the id of its position (first record 10, second 11, ...), and the same
        // position in m_pendingIndexes holds its record number. This is how OnMenuPendingUploads2,
        // bound to id 12, finds the third record.
        for (const UploadHistory::Record& record : UploadHistory::pendingRecords(UploadHistory::kMenuSize)) {
            pending.children.push_back(
                {ID_PENDING_UPLOAD_FIRST + static_cast<int>(m_pendingDates.size()), recordLabel(record)});
            m_pendingDates.push_back(record.dateTime);
            m_pendingIndexes.push_back(static_cast<int>(record.number));
        }
        menu.push_back(pending);
    }

    if (UploadHistory::showsLastMenu()) {
        TrayMenuEntry last(ID_LAST_UPLOADS, "Last uploads", true, true);
        m_lastDates.clear();
        m_lastURLs.clear();
        m_lastIndexes.clear();
        for (const UploadHistory::Record& record : UploadHistory::lastRecords(UploadHistory::kMenuSize)) {
            // Same scheme from id 1: the third record gets id 3, and position 2 of m_lastURLs
            // holds the address openLastUpload opens for it.
            last.children.push_back({ID_LAST_UPLOAD_FIRST + static_cast<int>(m_lastDates.size()), recordLabel(record)});
            m_lastDates.push_back(record.dateTime);
            m_lastURLs.push_back(record.completionURL);
            m_lastIndexes.push_back(static_cast<int>(record.number));
        }
        menu.push_back(last);
    } else {
        // Nothing to open yet: said, not offered.
        menu.push_back({ID_LAST_UPLOADS, "Last uploads: none yet", false});
    }

    // As the profile says, also during a job: another agent process may sign out meanwhile.
    // No signing in or out while a job runs.
    menu.push_back({ID_LOGOUT, signedIn() ? "Logout" : "Login", isLoginEnable});
    menu.push_back({ID_ABOUT, "About"});
    menu.push_back({ID_LOG, "Send Log"});
    menu.push_back({ID_UPDATE, "Check for update"});
    menu.push_back({ID_EXIT, "Exit"});
    return menu;
}

// Each call allocates a new menu and resets both submenu pointers; the toolkit deletes the
// returned menu after showing it. A submenu is stored by its id, so any submenu other than the
// pending one is kept in m_lastUploadsMenu.
wxMenu* SorvaneAgentTaskBarIcon::CreatePopupMenu() {
    m_menu = new wxMenu;
    m_pendingUploadsMenu = nullptr;
    m_lastUploadsMenu = nullptr;
    for (const TrayMenuEntry& entry : describeMenu()) {
        if (!entry.submenu) {
            m_menu->Append(entry.id, wxString::FromUTF8(entry.label));
        } else {
            auto* sub = new wxMenu;
            for (const TrayMenuEntry& child : entry.children) sub->Append(child.id, wxString::FromUTF8(child.label));
            (entry.id == ID_PENDING_UPLOADS ? m_pendingUploadsMenu : m_lastUploadsMenu) = sub;
            m_menu->Append(entry.id, wxString::FromUTF8(entry.label), sub);
        }
        // Disabling comes after Append because Enable finds the item by its id in the menu.
        if (!entry.enabled) m_menu->Enable(entry.id, false);
    }
    return m_menu;
}

// Goes through the event table just as a click in the wx menu would, so every tray shares one set
// of handlers. Because ids come from positions, a numbered id acts on the record at that position
// in the latest build.
void SorvaneAgentTaskBarIcon::choose(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(this);
    ProcessEvent(event);
}

// Sends the left-button-down event that the event table binds, so a press in any tray ends in
// OnLeftButtonDClick.
void SorvaneAgentTaskBarIcon::activate() {
    wxTaskBarIconEvent press(wxEVT_TASKBAR_LEFT_DOWN, this);
    ProcessEvent(press);
}

// Bound to a single left press: it does what Upload Dives does, then asks for the foreground.
void SorvaneAgentTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&) {
    wxCommandEvent none;
    OnMenuUploadDives(none);
    SureProcessToForeground();
}

void SorvaneAgentTaskBarIcon::OnMenuUploadDives(wxCommandEvent&) {
    // With no current dialog, only the foreground request remains.
    if (currentDialog) {
        // Minimised where no tray icon could bring it back.
        if (currentDialog->IsIconized()) currentDialog->Iconize(false);
        currentDialog->Raise();
        currentDialog->Show();
    }
    SureProcessToForeground();
}

// Choosing a submenu header does nothing; its children carry the actions.
void SorvaneAgentTaskBarIcon::OnMenuPendingUploads(wxCommandEvent&) {}

void SorvaneAgentTaskBarIcon::OnMenuLastUploads(wxCommandEvent&) {}

void SorvaneAgentTaskBarIcon::OnMenuLogout(wxCommandEvent& event) {
    // When signed out, the item reads Login and brings the current dialog forward instead of
    // logging off.
    if (!signedIn()) {
        OnMenuUploadDives(event);
        return;
    }
    // A failed logoff is reported, yet the main frame still returns to its login panel.
    try {
        SorvaneAgent::instance().logoff();
    } catch (const std::exception& e) {
        reportError(e.what());
    }
    if (MainFrame* mainFrame = getMainFrame()) mainFrame->InitLoginPanel();
}

void SorvaneAgentTaskBarIcon::OnMenuAbout(wxCommandEvent&) {
    AboutDilog* about = getAboutDialog();
    if (!about) return;
    about->Raise();
    about->Show();
    SureProcessToForeground();
}

void SorvaneAgentTaskBarIcon::OnMenuLog(wxCommandEvent&) {
    auto* form = new LogDialog;
    // The dialog destroys itself when it is done; the log text is also written to standard output.
    form->destroyWhenDone();
    form->Show();
    std::cout << Logger::toString() << std::endl;
}

void SorvaneAgentTaskBarIcon::OnMenuUpdate(wxCommandEvent&) {
    runUpdateCheck();
}

void SorvaneAgentTaskBarIcon::OnMenuExit(wxCommandEvent&) {
    endProgram();
}

void SorvaneAgentTaskBarIcon::endProgram() {
    wxExit();
}

// Expands to the two handlers for position K. The five expansions below match the five ids of each
// list in the event table.
#define SV_POSITION_HANDLERS(K)                                              \
    void SorvaneAgentTaskBarIcon::OnMenuPendingUploads##K(wxCommandEvent&) { \
        sendPendingUpload(K);                                                \
    }                                                                        \
    void SorvaneAgentTaskBarIcon::OnMenuLastUploads##K(wxCommandEvent&) {    \
        openLastUpload(K);                                                   \
    }
SV_POSITION_HANDLERS(0)
SV_POSITION_HANDLERS(1)
SV_POSITION_HANDLERS(2)
SV_POSITION_HANDLERS(3)
SV_POSITION_HANDLERS(4)
#undef SV_POSITION_HANDLERS

void SorvaneAgentTaskBarIcon::sendPendingUpload(std::size_t position) {
    // Positions past the list of the last build are ignored, for example position 4 when only two
    // records were shown.
    if (position >= m_pendingIndexes.size()) return;
    const long number = m_pendingIndexes[position];
    const auto send = [](const OfflineUpload& u) { return SorvaneAgent::instance().postUpload(u); };
    UploadHistory::SendResult result;
    try {
        // Never waits for another sender (the retry, another agent process):
        // the window thread would stand still for that sender's request.
        try {
            // Each record sends the offline slot it was kept in.
            result = UploadHistory::sendPending(number, send, false, false);
        } catch (const UploadHistory::PossiblyReceived&) {
            // Only a Yes repeats sendPending with its third argument true; any other answer leaves
            // the record as it is and ends the call.
            wxMessageDialog ask(nullptr, kSendAgainQuestion, "Warning", wxYES_NO | wxNO_DEFAULT | wxCENTRE);
            if (ask.ShowModal() != wxID_YES) return;
            result = UploadHistory::sendPending(number, send, true, false);
        }
        // Sent meanwhile by the retry or another agent process: never twice.
        if (result.kind == UploadHistory::SendResult::AlreadySent)
            SV_THROW("WARNING", "Pending upload %ld has been sent already", number);
    } catch (const UploadHistory::SendUnderWay&) {
        wxMessageDialog box(nullptr, kSendUnderWayWarning, "Warning", wxOK | wxCENTRE);
        box.ShowModal();
        return;
    } catch (const std::exception& e) {
        // An error from either send, or from the already-sent check, is reported to the diver and
        // ends the call.
        reportError(e.what());
        return;
    }
    // Unreachable and Unanswered only warn; every other result ends without a dialog.
    if (result.kind == UploadHistory::SendResult::Unreachable ||
        result.kind == UploadHistory::SendResult::Unanswered) {
        wxMessageDialog box(nullptr,
                            result.kind == UploadHistory::SendResult::Unanswered ? kUnansweredWarning
                                                                               : kOfflineWarning,
                            "Warning", wxOK | wxCENTRE);
        box.ShowModal();
    }
}

void SorvaneAgentTaskBarIcon::openLastUpload(std::size_t position) {
    if (position >= m_lastURLs.size()) return;
    // The address is the completion URL the record held when describeMenu last ran.
    openInBrowser(m_lastURLs[position]);
}

bool SorvaneAgentTaskBarIcon::haveQuitMenuFromSystem() {
    return false;
}

void SorvaneAgentTaskBarIcon::SureProcessToForeground() {}

// The ids of the menu items and their handlers.
// clang-format off
wxBEGIN_EVENT_TABLE(SorvaneAgentTaskBarIcon, wxTaskBarIcon)
    EVT_MENU(ID_LAST_UPLOAD_FIRST + 0, SorvaneAgentTaskBarIcon::OnMenuLastUploads0)
    EVT_MENU(ID_LAST_UPLOAD_FIRST + 1, SorvaneAgentTaskBarIcon::OnMenuLastUploads1)
    EVT_MENU(ID_LAST_UPLOAD_FIRST + 2, SorvaneAgentTaskBarIcon::OnMenuLastUploads2)
    EVT_MENU(ID_LAST_UPLOAD_FIRST + 3, SorvaneAgentTaskBarIcon::OnMenuLastUploads3)
    EVT_MENU(ID_LAST_UPLOAD_FIRST + 4, SorvaneAgentTaskBarIcon::OnMenuLastUploads4)
    EVT_MENU(ID_PENDING_UPLOAD_FIRST + 0, SorvaneAgentTaskBarIcon::OnMenuPendingUploads0)
    EVT_MENU(ID_PENDING_UPLOAD_FIRST + 1, SorvaneAgentTaskBarIcon::OnMenuPendingUploads1)
    EVT_MENU(ID_PENDING_UPLOAD_FIRST + 2, SorvaneAgentTaskBarIcon::OnMenuPendingUploads2)
    EVT_MENU(ID_PENDING_UPLOAD_FIRST + 3, SorvaneAgentTaskBarIcon::OnMenuPendingUploads3)
    EVT_MENU(ID_PENDING_UPLOAD_FIRST + 4, SorvaneAgentTaskBarIcon::OnMenuPendingUploads4)
    EVT_MENU(ID_UPLOAD_DIVES, SorvaneAgentTaskBarIcon::OnMenuUploadDives)
    EVT_MENU(ID_PENDING_UPLOADS, SorvaneAgentTaskBarIcon::OnMenuPendingUploads)
    EVT_MENU(ID_LAST_UPLOADS, SorvaneAgentTaskBarIcon::OnMenuLastUploads)
    EVT_MENU(ID_LOGOUT, SorvaneAgentTaskBarIcon::OnMenuLogout)
    EVT_MENU(ID_ABOUT, SorvaneAgentTaskBarIcon::OnMenuAbout)
    EVT_MENU(ID_LOG, SorvaneAgentTaskBarIcon::OnMenuLog)
    EVT_MENU(ID_UPDATE, SorvaneAgentTaskBarIcon::OnMenuUpdate)
    EVT_MENU(ID_EXIT, SorvaneAgentTaskBarIcon::OnMenuExit)
    EVT_TASKBAR_LEFT_DOWN(SorvaneAgentTaskBarIcon::OnLeftButtonDClick)
wxEND_EVENT_TABLE()
