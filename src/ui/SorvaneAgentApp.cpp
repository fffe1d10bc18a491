#include "ui/SorvaneAgentApp.h"

#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/snglinst.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <exception>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "platform/DataProtection.h"
#include "platform/Folders.h"
#include "platform/PortWatch.h"
#include "platform/StartOnLogin.h"
#include "ui/AboutDialog.h"
#include "ui/MainFrame.h"
#include "ui/PendingRetryNotice.h"
#include "ui/TaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/sorvane_agent_images.h"

namespace {
MainFrame* mainFrame = nullptr;
UploadDivesProgressDialog* uploadDivesProgressDialog = nullptr;
AboutDilog* aboutDialog = nullptr;
// Held for the whole run: a second copy for the same user is refused.
wxSingleInstanceChecker* m_checker = nullptr;

constexpr int kDeviceWatchId = 200;
constexpr int kDeviceWatchPeriodMs = 1000;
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

bool openInBrowser(const std::string& address) {
    std::string scheme = address.substr(0, std::min<std::size_t>(address.find(':'), 6));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool web = (scheme == "http" || scheme == "https") && address.size() > scheme.size() + 3 &&
                     address.compare(scheme.size(), 3, "://") == 0;
    if (!web) {
        SV_LOG("WARNING", "Not opened in the browser: '%s' is not an http or https address", address.c_str());
        reportError("This address is not a web page and was not opened: " + address);
        return false;
    }
    return wxLaunchDefaultBrowser(wxString::FromUTF8(address));
}

SorvaneAgentApp::SorvaneAgentApp() {
    Logger::append("Start application");
}

SorvaneAgentApp::~SorvaneAgentApp() {
    m_portWatch.reset();
    delete m_timer;
}

bool SorvaneAgentApp::isTrayAvailable() {
    return wxTaskBarIconBase::IsAvailable();
}

bool SorvaneAgentApp::OnInit() {
    // The lock is named after the program and the user's login id. Its file
    // goes into the agent's private folder rather than the bare home folder.
    m_checker = new wxSingleInstanceChecker;
    const std::string lockFolder = platform::configFolder();
    m_checker->Create(wxTheApp->GetAppName() + "-" + wxGetUserId(), wxString::FromUTF8(lockFolder));
    if (m_checker->IsAnotherRunning()) {
        Logger::append("Another program instance is already running, aborting.");
        wxLogError(_("Another program instance is already running, aborting."));
        delete m_checker;
        m_checker = nullptr;
        return false;
    }

    wxInitAllImageHandlers();
    if (!wxApp::OnInit()) return false;
#ifdef __UNIX__
    // The session's end (SIGTERM, SIGHUP) and Ctrl+C end the agent as "Exit"
    // does: the loop ends, and OnExit lets go of the job, the retry and the lock.
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) SetSignalHandler(number, &SorvaneAgentApp::onEndSignal);
#endif

    // Before the first protected entry is read (the saved session, below).
    platform::configureKeyStore(SorvaneAgent::instance().settings().keyStore);

    // Nothing the agent does is kept until the diver moves it away.
    const std::string profileProblem = SorvaneAgent::profileProblem();
    if (!profileProblem.empty()) reportError(profileProblem);
    const std::string ticketProblem = SorvaneAgent::instance().ticketProblem();
    if (!ticketProblem.empty()) SV_LOG("WARNING", "Support tickets cannot be sent: %s", ticketProblem.c_str());

    if (!isTrayAvailable()) {
        wxMessageBox(
            "There appears to be no system tray support in your current environment. This sample may not "
            "behave as expected.",
            "Warning", wxOK | wxICON_WARNING);
    }

    m_taskBarIcon = new SorvaneAgentTaskBarIcon();
    wxMemoryInputStream picture(icon_bw_png, icon_bw_png_size);
    const wxImage image(picture, wxBITMAP_TYPE_PNG);
    wxIcon icon;
    if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
    if (!icon.IsOk() || !m_taskBarIcon->SetIcon(icon, "SorvaneAgent")) wxLogError("Could not set icon.");

    InitStartOnLogin();
    createDocIcon();
    createDialogs();
    SureProcessToForeground();

    Logger::append("Start the check for connected device timer");
    std::string why = "no main window";
    if (mainFrame && mainFrame->getComputerFactory()) {
        // The watch's thread only queues a look for this thread.
        m_portWatch = mainFrame->getComputerFactory()->watchPorts([this] { CallAfter(&SorvaneAgentApp::checkDevice); },
                                                                  &why);
    }
    if (m_portWatch) {
        SV_LOG("INFO", "Device watch: the system tells when a cable is plugged in");
        mainFrame->Bind(wxEVT_SHOW, &SorvaneAgentApp::onMainFrameShow, this);
        CallAfter(&SorvaneAgentApp::checkDevice);
    } else {
        SV_LOG("INFO", "Device watch: looking for a cable every second, as %s", why.c_str());
        m_timer = new wxTimer(this, kDeviceWatchId);
        Bind(wxEVT_TIMER, &SorvaneAgentApp::onTimer, this, kDeviceWatchId);
        m_timer->Start(kDeviceWatchPeriodMs, wxTIMER_CONTINUOUS);
    }

    m_pendingRetry = std::make_unique<PendingRetryNotice>();
    m_pendingRetry->start();
    return true;
}

void SorvaneAgentApp::onTimer(wxTimerEvent&) {
    checkDevice();
}

void SorvaneAgentApp::onMainFrameShow(wxShowEvent& event) {
    event.Skip();
    if (!event.IsShown()) CallAfter(&SorvaneAgentApp::checkDevice);
}

void SorvaneAgentApp::checkDevice() {
    if (!m_portWatch && !m_timer) return;  // ended, or not yet started
    if (!mainFrame || !mainFrame->getComputerFactory()) return;
    bool found = false;
    try {
        found = mainFrame->getComputerFactory()->isComputerPluggedin();
    } catch (const std::exception&) {
        // The factory has logged why. A failed look tells nothing about the
        // cable, so the tick changes nothing: treating it as "unplugged" would
        // pop the window up again after a flaky listing the user did not cause.
        return;
    }
    // While the progress dialog follows a job (or shows its ending) the main
    // window must stay away: the cable in use is this plugging's answer.
    const bool jobFollowed = (currentDialog && currentDialog != static_cast<wxDialog*>(mainFrame)) ||
                             SorvaneAgent::instance().isUploadDivesRuning();
    if (found && jobFollowed) {
        m_deviceNotified = true;
    } else if (found && !mainFrame->IsShown() && !m_deviceNotified) {
        Logger::append("Connected device timer find a new device");
        m_deviceNotified = true;
        mainFrame->Show();
        mainFrame->Raise();
        SureProcessToForeground();
    } else if (!found) {
        m_deviceNotified = false;
    }
}

void SorvaneAgentApp::onEndSignal(int number) {
    SV_LOG("INFO", "Signal %d: the agent ends", number);
    if (wxTheApp) wxTheApp->ExitMainLoop();
}

int SorvaneAgentApp::OnExit() {
    Logger::append("Exit from application");
    // No look may be queued once the windows start to go.
    m_portWatch.reset();
    delete m_checker;
    m_checker = nullptr;
    // Before the agent's driver goes: a retry under way still uses the agent.
    m_pendingRetry.reset();
    SorvaneAgent::instance().deleteDiveComputerInstance();
    delete m_taskBarIcon;
    m_taskBarIcon = nullptr;
    delete m_dockIcon;
    m_dockIcon = nullptr;
    destroyDalogs();
    // No tick may reach the windows that the toolkit deletes after us.
    delete m_timer;
    m_timer = nullptr;
    return wxApp::OnExit();
}

void SorvaneAgentApp::createDocIcon() {
    // Linux desktops have no dock icon apart from the tray's; the tray icon is
    // the agent's one presence there.
}

void SorvaneAgentApp::InitStartOnLogin() {
    const bool enable = SorvaneAgent::instance().settings().startOnLogin;
    std::string error;
    switch (platform::updateStartOnLogin(enable, platform::programPath(), &error)) {
        case platform::StartOnLoginChange::Written:
            Logger::append("Start on login: added " + platform::startOnLoginFile());
            break;
        case platform::StartOnLoginChange::Removed:
            Logger::append("Start on login: switched off, removed " + platform::startOnLoginFile());
            break;
        case platform::StartOnLoginChange::Failed:
            Logger::append("Start on login: " + error);
            break;
        case platform::StartOnLoginChange::Kept:
        case platform::StartOnLoginChange::None:
            break;
    }
}

void SorvaneAgentApp::SureProcessToForeground() {
    wxDialog* window = mainFrame && mainFrame->IsShown() ? static_cast<wxDialog*>(mainFrame) : currentDialog;
    if (!window || !window->IsShown()) return;
    // Raise asks the window manager to present the window. Whether it got the
    // focus is known only once the loop has run; one that the window manager
    // kept behind (focus-stealing prevention) gets the attention hint instead,
    // which the toolkit clears once the window is focused.
    window->Raise();
    wxWeakRef<wxDialog> presented(window);
    CallAfter([presented] {
        if (presented && presented->IsShown() && !presented->IsActive())
            presented->RequestUserAttention(wxUSER_ATTENTION_INFO);
    });
}

void createDialogs() {
    Logger::append("Start loading all Dialog in startup");
    mainFrame = new MainFrame;
    uploadDivesProgressDialog = new UploadDivesProgressDialog;
    aboutDialog = new AboutDilog;
    setCurrentDialog(mainFrame, true);
    uploadDivesProgressDialog->setMainFrame(mainFrame);
    mainFrame->setProgressDialog(uploadDivesProgressDialog);
    mainFrame->Raise();
    mainFrame->Show();
    Logger::append("Finish loading all Dialog in startup");
}

void destroyDalogs() {
    // The tray must not bring forward a dialog that is gone.
    if (currentDialog && (currentDialog == uploadDivesProgressDialog || currentDialog == aboutDialog))
        currentDialog = nullptr;
    delete uploadDivesProgressDialog;
    uploadDivesProgressDialog = nullptr;
    delete aboutDialog;
    aboutDialog = nullptr;
}
