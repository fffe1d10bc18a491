#pragma once

#include <wx/menu.h>
#include <wx/taskbar.h>

#include <string>
#include <vector>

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

    wxMenu* CreatePopupMenu() override;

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
