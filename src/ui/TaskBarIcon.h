#pragma once

#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

#include <string>
#include <vector>

#include "ui/TrayMenuModel.h"

// The agent's icon in the system tray. A left click brings the current dialog
// forward; the right-click menu is rebuilt from the profile each time it opens.
class SorvaneAgentTaskBarIcon : public wxTaskBarIcon {
public:
    explicit SorvaneAgentTaskBarIcon(wxTaskBarIconType iconType = wxTBI_DEFAULT_TYPE);

    void OnLeftButtonDClick(wxTaskBarIconEvent& event);
    void OnMenuUploadDives(wxCommandEvent& event);
    void OnMenuPendingUploads(wxCommandEvent& event);
    void OnMenuLastUploads(wxCommandEvent& event);
    void OnMenuLogout(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuLog(wxCommandEvent& event);
    void OnMenuUpdate(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuPendingUploads0(wxCommandEvent& event);
    void OnMenuPendingUploads1(wxCommandEvent& event);
    void OnMenuPendingUploads2(wxCommandEvent& event);
    void OnMenuPendingUploads3(wxCommandEvent& event);
    void OnMenuPendingUploads4(wxCommandEvent& event);
    void OnMenuLastUploads0(wxCommandEvent& event);
    void OnMenuLastUploads1(wxCommandEvent& event);
    void OnMenuLastUploads2(wxCommandEvent& event);
    void OnMenuLastUploads3(wxCommandEvent& event);
    void OnMenuLastUploads4(wxCommandEvent& event);

    // The menu as it reads now, from the profile; also remembers, for the
    // item handlers, which records the items stand for.
    TrayMenuModel describeMenu();
    // The old tray's rendering of describeMenu().
    wxMenu* CreatePopupMenu() override;
    // The diver chose the item `id` of the last menu built, in whichever tray.
    void choose(int id);
    // A left click on the icon, in whichever tray.
    void activate();

    // The icon, drawn for each size a tray may ask for, smallest first.
    static std::vector<wxImage> pictures();
    // The old tray's icon, in those sizes.
    static wxBitmapBundle bundle();

    // Desktop hooks: whether the desktop gives the menu its own quit item, and
    // bringing the agent's windows in front of other programs'.
    bool haveQuitMenuFromSystem();
    void SureProcessToForeground();

protected:
    wxMenu* m_menu = nullptr;
    wxMenu* m_lastUploadsMenu = nullptr;
    wxMenu* m_pendingUploadsMenu = nullptr;
    std::vector<std::string> m_pendingDates;
    std::vector<std::string> m_lastDates;
    std::vector<std::string> m_lastURLs;
    std::vector<int> m_pendingIndexes;
    std::vector<int> m_lastIndexes;

    // Ends the program (the "Exit" item); tests replace it to stay alive.
    virtual void endProgram();

private:
    void sendPendingUpload(std::size_t position);
    void openLastUpload(std::size_t position);

    wxDECLARE_EVENT_TABLE();
};
