#pragma once
// The tray application's module: the application object with its device
// watch, and the window state that the agent's windows share. Only
// user-interface code touches it, on the user-interface thread.

#include <wx/app.h>
#include <wx/timer.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ui/TrayChoice.h"

class wxDialog;
class wxTaskBarIcon;
class SorvaneAgentTaskBarIcon;
class PendingRetryNotice;
class StatusNotifierItem;
class TrayHostWatch;
class MainFrame;
class UploadDivesProgressDialog;
class AboutDilog;
class wxShowEvent;
namespace platform {
class PortWatch;
class ActivationListener;
struct PortEvent;
}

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
// Whether the agent shows an icon in a tray. Without one, a window the diver
// closes is minimised instead of hidden: nothing else could bring it back.
bool hasTrayIcon();
void setHasTrayIcon(bool shown);
// Closes `window` the way the desktop allows: hidden while a tray icon can
// bring it back, minimised otherwise.
void putAway(wxDialog* window);
// The one box for unexpected failures: "Unexpected error:" and the message,
// titled with the application's name. Returns once the user has closed it.
void reportError(const std::string& message);
// Opens a web address from the service in the desktop's browser. Only http and
// https addresses are opened: anything else (file:, a program's own scheme) is
// logged and refused with the error box. False when refused.
bool openInBrowser(const std::string& address);

// The tray agent: one copy per user, the tray icon, the three long-lived
// dialogs and the device watch, which looks for the cable of a known dive
// computer whenever the system says ports came or went (or once a second
// where it cannot say) and brings the hidden main window forward once per
// plugging.
class SorvaneAgentApp : public wxApp {
public:
    SorvaneAgentApp();
    ~SorvaneAgentApp() override;

    bool OnInit() override;
    int OnExit() override;
    void onTimer(wxTimerEvent& event);
    // One look of the device watch.
    void checkDevice();
    // The system told of ports that came or went, then the watch looks.
    void portsChanged(const std::vector<platform::PortEvent>& events);

    // Desktop hooks: a dock icon, the start-at-login entry, and bringing the
    // agent's window in front of other programs'.
    void createDocIcon();
    void InitStartOnLogin();
    void SureProcessToForeground();

protected:
    // Ends the loop, from the loop, after a signal that asks the agent to end.
    static void onEndSignal(int number);

    // Whether the desktop has an X11 tray host; tests replace it.
    virtual bool isTrayAvailable();
    // Puts up the icon the desktop offers (or the setting names), and says
    // which in the log. With "tray = auto" it keeps watching the desktop.
    void createTrayIcon();
    // The desktop's trays changed: moves to the better one, the status
    // notifier first, or to no icon.
    void reconsiderTray();
    // Takes down the icon shown now and puts up one of `kind`.
    void showTrayIcon(TrayKind kind);
    // No icon since a while: the diver is told once per run.
    void onNoTrayNoticeTimer(wxTimerEvent& event);
    // A second start of the program asked for the window.
    void bringForward();

    // The main window was hidden: a cable already in may be announced now.
    void onMainFrameShow(wxShowEvent& event);

    // The device watch: the system's port events, or where there are none
    // this timer (id 200), which looks once a second.
    std::unique_ptr<platform::PortWatch> m_portWatch;
    wxTimer* m_timer = nullptr;
    // Set once the watch has brought the main window forward for the cable
    // plugged in now; cleared when no cable is found.
    bool m_deviceNotified = false;
    // The port of the cable announced, while m_deviceNotified is set.
    std::string m_deviceNotifiedPort;
    // Ports whose removal the system told and no plugging since: unplugged,
    // even while a listing still shows them.
    std::set<std::string> m_gonePorts;
    SorvaneAgentTaskBarIcon* m_taskBarIcon = nullptr;
    wxTaskBarIcon* m_dockIcon = nullptr;  // no desktop here needs one
    // The icon as the desktop's status notifier host shows it, when it is the
    // one chosen; it renders m_taskBarIcon's menu.
    std::unique_ptr<StatusNotifierItem> m_trayItem;
    // The kind of icon shown now.
    TrayKind m_trayKind = TrayKind::None;
    // Follows the desktop's trays with "tray = auto"; null otherwise.
    std::unique_ptr<TrayHostWatch> m_trayHosts;
    // Runs while no icon is shown; when it ends the diver is told (id 201).
    wxTimer* m_noTrayNoticeTimer = nullptr;
    // How long the agent waits for a tray before it tells; tests shorten it.
    int m_noTrayNoticeDelayMs = 5000;
    bool m_noTrayNoticeGiven = false;
    // Where a second start knocks.
    std::unique_ptr<platform::ActivationListener> m_activation;
    // Sends pending uploads by itself while the agent runs ("retry_pending").
    std::unique_ptr<PendingRetryNotice> m_pendingRetry;
};

// Creates the three dialogs, links them and shows the main window.
void createDialogs();
// Deletes the progress and About dialogs, each if it exists.
void destroyDalogs();
