#include "ui/SorvaneAgentApp.h"

#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include "agent/SorvaneAgent.h"

namespace {
MainFrame* mainFrame = nullptr;
UploadDivesProgressDialog* uploadDivesProgressDialog = nullptr;
AboutDilog* aboutDialog = nullptr;
}  // namespace

wxDialog* currentDialog = nullptr;
bool isLoginEnable = true;

void setDialogs(MainFrame* main, UploadDivesProgressDialog* progress, AboutDilog* about) {
    mainFrame = main;
    uploadDivesProgressDialog = progress;
    aboutDialog = about;
}

MainFrame* getMainFrame() {
    return mainFrame;
}

UploadDivesProgressDialog* getUploadDivesProgressDialog() {
    return uploadDivesProgressDialog;
}

AboutDilog* getAboutDialog() {
    return aboutDialog;
}

void setCurrentDialog(wxDialog* dialog, bool show) {
    currentDialog = dialog;
    if (!dialog) return;
    if (show) {
        dialog->Show();
        dialog->Raise();
    } else {
        dialog->Hide();
    }
}

void setIsLoginEnable(bool enable) {
    isLoginEnable = enable;
}

void reportError(const std::string& message) {
    wxMessageDialog box(nullptr, "Unexpected error:\n" + wxString::FromUTF8(message),
                        wxString::FromUTF8(SorvaneAgent::AppName()), wxOK | wxCENTRE);
    box.ShowModal();
}
