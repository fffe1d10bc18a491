#pragma once
// The tray application's module: the window state that the agent's windows
// share. Only user-interface code touches it, on the user-interface thread.

#include <string>

class wxDialog;
class MainFrame;
class UploadDivesProgressDialog;
class AboutDilog;

// The three long-lived dialogs, filled once at start (and by tests); not owned here.
void setDialogs(MainFrame* main, UploadDivesProgressDialog* progress, AboutDilog* about);
MainFrame* getMainFrame();
UploadDivesProgressDialog* getUploadDivesProgressDialog();
AboutDilog* getAboutDialog();

// The dialog that the tray's "Upload Dives" item and a click on the icon bring
// forward: the main window, or the progress dialog while a job is followed.
extern wxDialog* currentDialog;
// False while an upload job runs; the tray offers sign-in and sign-out only
// when it is true.
extern bool isLoginEnable;

// Makes `dialog` current; shows and raises it when `show` is true, hides it otherwise.
void setCurrentDialog(wxDialog* dialog, bool show);
void setIsLoginEnable(bool enable);
// The one box for unexpected failures: "Unexpected error:" and the message,
// titled with the application's name. Returns once the user has closed it.
void reportError(const std::string& message);
