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
#include <chrono>
#include <csignal>
#include <exception>

#include "agent/ProfileStore.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "platform/Activation.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/Folders.h"
#include "platform/PortWatch.h"
#include "platform/StartOnLogin.h"
#include "ui/AboutDialog.h"
#include "ui/BluetoothPin.h"
#include "ui/DesktopNotice.h"
#include "ui/MainFrame.h"
#include "ui/PendingRetryNotice.h"
#include "ui/SessionBus.h"
#include "ui/StatusNotifierItem.h"
#include "ui/TaskBarIcon.h"
#include "ui/TrayChoice.h"
#include "ui/TrayHosts.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/WindowLook.h"
#include "ui/sorvane_agent_images.h"

namespace {
MainFrame* mainFrame = nullptr;
UploadDivesProgressDialog* uploadDivesProgressDialog = nullptr;
AboutDilog* aboutDialog = nullptr;
// Held for the whole run: a second copy for the same user is refused.
wxSingleInstanceChecker* m_checker = nullptr;

constexpr int kDeviceWatchId = 200;
constexpr int kNoTrayNoticeId = 201;
constexpr int kDeviceWatchPeriodMs = 1000;
// How long a start waits for the running copy to say it came forward.
constexpr int kActivationWaitMs = 2000;
// How long the start asks the bus about the status notifier watcher.
constexpr int kWatcherQueryMs = 150;
bool trayIconShown = true;

const char kNoTrayNotice[] =
    "SorvaneAgent runs without a tray icon on this desktop. Closing its window minimises it; starting "
    "SorvaneAgent again brings the window forward.";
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
        // Brought forward in its normal state: one minimised earlier (closing
        // minimises without a tray icon) would come back as a taskbar entry only.
        if (dialog->IsIconized()) dialog->Iconize(false);
        dialog->Show();
        dialog->Raise();
    } else {
        dialog->Hide();
    }
}

void setIsLoginEnable(bool enable) {
    const bool changed = isLoginEnable != enable;
    isLoginEnable = enable;
    // The tray's sign-in item follows at once, not when the menu opens.
    if (changed) StatusNotifierItem::menuMayHaveChanged();
}

bool hasTrayIcon() {
    return trayIconShown;
}

void setHasTrayIcon(bool shown) {
    trayIconShown = shown;
}

void putAway(wxDialog* window) {
    if (!window) return;
    if (trayIconShown)
        window->Hide();
    else
        window->Iconize(true);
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
    // The name the toolkit's own boxes carry ("SorvaneAgent Error"); the
    // program's name, which names the single-instance lock, stays.
    SetAppDisplayName(wxString::FromUTF8(SorvaneAgent::AppName()));
}

SorvaneAgentApp::~SorvaneAgentApp() {
    m_portWatch.reset();
    m_trayHosts.reset();
    delete m_noTrayNoticeTimer;
    delete m_timer;
}

bool SorvaneAgentApp::isTrayAvailable() {
    return wxTaskBarIconBase::IsAvailable();
}

bool SorvaneAgentApp::OnInit() {
    // A profile write past `ulimit -f` fails and is said like a full disk.
    platform::failWritesPastSizeLimit();
    // The lock is named after the program and the user's login id. Its file
    // goes into the agent's private folder rather than the bare home folder.
    m_checker = new wxSingleInstanceChecker;
    const std::string lockFolder = platform::configFolder();
    m_checker->Create(wxTheApp->GetAppName() + "-" + wxGetUserId(), wxString::FromUTF8(lockFolder));
    if (m_checker->IsAnotherRunning()) {
        Logger::append("Another program instance is already running, aborting.");
        // The diver started it to reach the agent: the running copy shows its window.
        std::string why;
        if (platform::askRunningCopyForward(platform::activationSocketPath(lockFolder), kActivationWaitMs, &why))
            Logger::append("The running copy brought its window forward");
        else {
            SV_LOG("WARNING", "The running copy cannot be asked to show its window: %s", why.c_str());
            wxLogError(_("Another program instance is already running, aborting."));
        }
        delete m_checker;
        m_checker = nullptr;
        return false;
    }

    wxInitAllImageHandlers();
    if (!wxApp::OnInit()) return false;
    useAppIconEverywhere();
#ifdef __UNIX__
    // The session's end (SIGTERM, SIGHUP) and Ctrl+C end the agent as "Exit"
    // does: the loop ends, and OnExit lets go of the job, the retry and the lock.
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) SetSignalHandler(number, &SorvaneAgentApp::onEndSignal);
#endif

    // Before the first protected entry is read (the saved session, below).
    const Settings& settings = SorvaneAgent::instance().settings();
    platform::configureKeyStore(settings.keyStore, !settings.keyStoreUnknown);
    // Before the main window lists the computers: without it no model is
    // offered over Bluetooth LE. The PIN is asked in a box of this thread's.
    useBluetoothLE();

    // Nothing the agent does is kept until the diver moves it away.
    const std::string profileProblem = ProfileStore::current().problem();
    if (!profileProblem.empty()) reportError(profileProblem);
    // A settings file that cannot be read would otherwise fail without a word.
    std::string settingsProblems;
    for (const std::string& problem : settings.problems)
        settingsProblems += (settingsProblems.empty() ? "" : "\n") + problem;
    if (!settingsProblems.empty()) showDesktopNotice(SorvaneAgent::AppName() + " settings", settingsProblems);
    const std::string ticketProblem = SorvaneAgent::instance().ticketProblem();
    if (!ticketProblem.empty()) SV_LOG("WARNING", "Support tickets cannot be sent: %s", ticketProblem.c_str());

    createTrayIcon();

    InitStartOnLogin();
    createDocIcon();
    createDialogs();
    SureProcessToForeground();
    // "tray = none" is the diver's own choice: told at once. Otherwise a tray
    // may still come (the panel starting with the agent at login).
    if (m_trayKind == TrayKind::None && SorvaneAgent::instance().settings().tray == TrayMode::None) {
        m_noTrayNoticeGiven = true;
        showDesktopNotice(SorvaneAgent::AppName(), kNoTrayNotice);
    }
    std::string doorProblem;
    m_activation = platform::ActivationListener::open(
        platform::activationSocketPath(lockFolder), [this] { CallAfter(&SorvaneAgentApp::bringForward); },
        &doorProblem);
    if (!m_activation) SV_LOG("WARNING", "A second start cannot bring the window forward: %s", doorProblem.c_str());

    Logger::append("Start the check for connected device timer");
    std::string why = "no main window";
    if (mainFrame && mainFrame->getComputerFactory()) {
        // The watch's thread only queues a look for this thread.
        m_portWatch = mainFrame->getComputerFactory()->watchPorts(
            [this](const std::vector<platform::PortEvent>& events) {
                CallAfter([this, events] { portsChanged(events); });
            },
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

void SorvaneAgentApp::createTrayIcon() {
    const auto started = std::chrono::steady_clock::now();
    const TrayMode mode = SorvaneAgent::instance().settings().tray;
    std::string busProblem;
    GDBusConnection* bus = nullptr;
    if (mode == TrayMode::Auto || mode == TrayMode::Sni) bus = session_bus::connection(&busProblem);
    const bool watcher =
        mode == TrayMode::Auto && bus && session_bus::hasOwner(bus, StatusNotifierItem::kWatcherName, kWatcherQueryMs);
    TrayChoice choice = chooseTray(mode, watcher, mode == TrayMode::Auto && !watcher && isTrayAvailable());
    if (choice.kind == TrayKind::StatusNotifier && !bus) {
        choice = chooseTray(TrayMode::Auto, false, isTrayAvailable());
        choice.reason = busProblem + "; " + choice.reason;
    } else if (!bus && !busProblem.empty()) {
        choice.reason += " (" + busProblem + ")";
    }
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
    SV_LOG("INFO", "Tray: %s, as %s (chosen in %ld ms)", trayKindName(choice.kind), choice.reason.c_str(), ms);

    m_taskBarIcon = new SorvaneAgentTaskBarIcon();
    m_noTrayNoticeTimer = new wxTimer(this, kNoTrayNoticeId);
    Bind(wxEVT_TIMER, &SorvaneAgentApp::onNoTrayNoticeTimer, this, kNoTrayNoticeId);
    // The desktop decides, now and later: the panel may start after the agent,
    // restart, or go.
    if (mode == TrayMode::Auto)
        m_trayHosts = std::make_unique<TrayHostWatch>(bus, [this] { reconsiderTray(); });
    showTrayIcon(choice.kind);
}

void SorvaneAgentApp::reconsiderTray() {
    if (!m_trayHosts || !m_taskBarIcon) return;
    const bool watcher = m_trayHosts->watcherPresent();
    const TrayChoice choice = chooseTray(TrayMode::Auto, watcher, !watcher && isTrayAvailable());
    if (choice.kind == m_trayKind) return;
    SV_LOG("INFO", "Tray: now %s, as %s", trayKindName(choice.kind), choice.reason.c_str());
    showTrayIcon(choice.kind);
}

void SorvaneAgentApp::showTrayIcon(TrayKind kind) {
    if (m_trayKind == TrayKind::StatusNotifier) m_trayItem.reset();
    if (m_trayKind == TrayKind::XEmbed) m_taskBarIcon->RemoveIcon();
    m_trayKind = kind;
    setHasTrayIcon(kind != TrayKind::None);
    if (kind == TrayKind::StatusNotifier) {
        m_trayItem = std::make_unique<StatusNotifierItem>(*m_taskBarIcon, session_bus::connection(),
                                                          SorvaneAgentTaskBarIcon::pictures());
    } else if (kind == TrayKind::XEmbed) {
        const wxBitmapBundle icon = SorvaneAgentTaskBarIcon::bundle();
        if (!icon.IsOk() || !m_taskBarIcon->SetIcon(icon, "SorvaneAgent")) wxLogError("Could not set icon.");
    }
    if (kind != TrayKind::None) {
        m_noTrayNoticeTimer->Stop();
    } else if (!m_noTrayNoticeGiven && SorvaneAgent::instance().settings().tray != TrayMode::None) {
        m_noTrayNoticeTimer->StartOnce(m_noTrayNoticeDelayMs);
    }
}

void SorvaneAgentApp::onNoTrayNoticeTimer(wxTimerEvent&) {
    if (m_trayKind != TrayKind::None || m_noTrayNoticeGiven) return;
    m_noTrayNoticeGiven = true;
    SV_LOG("INFO", "Tray: no tray came within %d ms", m_noTrayNoticeDelayMs);
    showDesktopNotice(SorvaneAgent::AppName(), kNoTrayNotice);
}

void SorvaneAgentApp::bringForward() {
    Logger::append("A second start asked for the window");
    if (!currentDialog) setCurrentDialog(mainFrame, false);
    if (m_taskBarIcon) m_taskBarIcon->activate();
}

void SorvaneAgentApp::onTimer(wxTimerEvent&) {
    checkDevice();
}

void SorvaneAgentApp::onMainFrameShow(wxShowEvent& event) {
    event.Skip();
    if (!event.IsShown()) CallAfter(&SorvaneAgentApp::checkDevice);
}

void SorvaneAgentApp::portsChanged(const std::vector<platform::PortEvent>& events) {
    for (const platform::PortEvent& event : events) {
        if (event.node.empty()) continue;
        if (!event.removed) {
            m_gonePorts.erase(event.node);
            continue;
        }
        m_gonePorts.insert(event.node);
        // Unplugged: the next plugging is a new one, however fast it comes.
        if (m_deviceNotified && event.node == m_deviceNotifiedPort) {
            SV_LOG("INFO", "Device watch: %s was unplugged", event.node.c_str());
            m_deviceNotified = false;
            m_deviceNotifiedPort.clear();
        }
    }
    checkDevice();
}

void SorvaneAgentApp::checkDevice() {
    if (!m_portWatch && !m_timer) return;  // ended, or not yet started
    if (!mainFrame || !mainFrame->getComputerFactory()) return;
    bool found = false;
    std::string port;
    try {
        found = mainFrame->getComputerFactory()->isComputerPluggedin(m_gonePorts, &port);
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
        m_deviceNotifiedPort = port;
    } else if (found && (!mainFrame->IsShown() || mainFrame->IsIconized()) && !m_deviceNotified) {
        // Minimised is put away too: without a tray icon, closing minimises.
        Logger::append("Connected device timer find a new device");
        m_deviceNotified = true;
        m_deviceNotifiedPort = port;
        if (mainFrame->IsIconized()) mainFrame->Iconize(false);
        mainFrame->Show();
        mainFrame->Raise();
        SureProcessToForeground();
    } else if (!found) {
        m_deviceNotified = false;
        m_deviceNotifiedPort.clear();
    }
}

void SorvaneAgentApp::onEndSignal(int number) {
    SV_LOG("INFO", "Signal %d: the agent ends", number);
    if (wxTheApp) wxTheApp->ExitMainLoop();
}

int SorvaneAgentApp::OnExit() {
    Logger::append("Exit from application");
    // A download waiting for a PIN would keep the end below waiting for it.
    stopAskingBluetoothPins();
    // No look or knock may be queued once the windows start to go.
    m_portWatch.reset();
    m_activation.reset();
    delete m_checker;
    m_checker = nullptr;
    // Before the agent's driver goes: a retry under way still uses the agent.
    m_pendingRetry.reset();
    SorvaneAgent::instance().deleteDiveComputerInstance();
    m_trayHosts.reset();
    delete m_noTrayNoticeTimer;
    m_noTrayNoticeTimer = nullptr;
    m_trayItem.reset();  // it renders the tray icon's menu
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
