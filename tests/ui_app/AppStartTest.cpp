// Start-up and exit of the tray application in this process: the tray icon,
// the three dialogs, the device watch's timer, the box without a tray host,
// and what OnExit releases.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/taskbar.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "cli_job/JobHarness.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "platform/Activation.h"
#include "platform/Folders.h"
#include "ui/AboutDialog.h"
#include "ui/MainFrame.h"
#include "ui/PendingRetryNotice.h"
#include "ui/TaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui_app/AppHarness.h"
#include "ui_support/DesktopPeers.h"
#include "support/TestPaths.h"

namespace app_test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kNoTrayNotice[] =
    "SorvaneAgent runs without a tray icon on this desktop. Closing its window minimises it; starting "
    "SorvaneAgent again brings the window forward.";

// The lock file of the agent's one copy per user, which holds the owner's
// process id while the lock is taken.
std::string lockFile() {
    return platform::configFolder() + utf8(wxTheApp->GetAppName() + "-" + wxGetUserId());
}

TEST_F(AppTest, StartsWithTheTrayIconTheDialogsAndTheDeviceWatch) {
    ASSERT_TRUE(wxTaskBarIcon::IsAvailable()) << "the tests run with trayer as the tray host";
    ASSERT_TRUE(start());
    EXPECT_THAT(modals().records(), IsEmpty());

    ASSERT_NE(app->taskBarIcon(), nullptr);
    EXPECT_TRUE(app->taskBarIcon()->IsIconInstalled());
    EXPECT_EQ(countLinesWith("Tray: the X11 tray icon, as no status notifier watcher, but an X11 tray"), 1);

    MainFrame* main = getMainFrame();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(getUploadDivesProgressDialog(), nullptr);
    ASSERT_NE(getAboutDialog(), nullptr);
    EXPECT_EQ(currentDialog, main);
    EXPECT_TRUE(cameOnScreen(main));
    // No Facebook application id is set here: its button (the login panel's
    // only picture button), which could only fail, is not offered.
    std::function<int(wxWindow*)> shownPictureButtons = [&](wxWindow* window) {
        int n = dynamic_cast<wxBitmapButton*>(window) && window->IsShown() ? 1 : 0;
        for (wxWindow* child : window->GetChildren()) n += shownPictureButtons(child);
        return n;
    };
    EXPECT_EQ(shownPictureButtons(main), 0);
    EXPECT_FALSE(onScreen(getUploadDivesProgressDialog()));
    EXPECT_FALSE(onScreen(getAboutDialog()));

    wxTimer* timer = app->timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->IsRunning());
    EXPECT_FALSE(timer->IsOneShot());
    EXPECT_EQ(timer->GetInterval(), 1000);
    EXPECT_EQ(timer->GetId(), 200);
    EXPECT_EQ(timer->GetOwner(), app.get());
    ASSERT_NE(app->pendingRetry(), nullptr);
    EXPECT_TRUE(app->pendingRetry()->enabled());
    // wx writes the id with its terminating zero.
    EXPECT_EQ(std::string(job_harness::readFile(lockFile()).c_str()), std::to_string(getpid()));

    EXPECT_TRUE(loggedInOrder({"Start application", "Start loading all Dialog in startup",
                               "Finish loading all Dialog in startup",
                               "Start the check for connected device timer"}));
    // The fake device tree is no udev's: the watch looks every second and
    // says why once; the looks themselves write nothing while nothing changes.
    EXPECT_FALSE(app->watchingPortEvents());
    EXPECT_EQ(countLinesWith("Device watch: looking for a cable every second, as the device tree is "), 1);
    pumpFor(2500ms);
    EXPECT_EQ(countLinesWith("Autodetect : Checking for potential known ports"), 1);
    EXPECT_EQ(countLinesWith("Autodetect : No interesting port found !"), 1);
}

// The system's own device tree where udev does not run (a container): the
// timer's looks, and the reason in the log once.
TEST_F(AppTest, WithoutUdevTheWatchLooksEverySecondAndSaysWhyOnce) {
    struct stat st {};
    if (stat("/run/udev", &st) == 0) GTEST_SKIP() << "udev runs on this machine";
    const std::string devRoot = std::getenv("SORVANE_DEV_ROOT") ? std::getenv("SORVANE_DEV_ROOT") : "";
    unsetenv("SORVANE_SYSFS_ROOT");
    unsetenv("SORVANE_DEV_ROOT");
    const bool started = start();
    setenv("SORVANE_DEV_ROOT", devRoot.c_str(), 1);  // the process's, for the tests after this one
    ASSERT_TRUE(started);
    EXPECT_FALSE(app->watchingPortEvents());
    ASSERT_NE(app->timer(), nullptr);
    EXPECT_TRUE(app->timer()->IsRunning());
    EXPECT_EQ(app->timer()->GetInterval(), 1000);
    pumpFor(2500ms);
    EXPECT_EQ(countLinesWith("Device watch: looking for a cable every second, as there is no /run/udev, udev "
                             "does not run here"),
              1);
    EXPECT_EQ(countLinesWith("Autodetect : Checking for potential known ports"), 1);
}

// Without a status notifier watcher or an X11 tray the agent has no icon: the
// desktop's notification says how to reach it, closing the main window leaves
// it on screen (minimised where a window manager runs), and a second start
// brings it forward.
TEST_F(AppTest, WithoutAnyTrayTheAgentStaysWithinReach) {
    TestNotificationServer notifications;
    app->trayHost = false;
    ASSERT_TRUE(start());
    EXPECT_THAT(modals().records(), IsEmpty()) << "a notice, not a box";
    EXPECT_EQ(countLinesWith("Tray: no icon, as neither a status notifier watcher nor an X11 tray"), 1);
    ASSERT_TRUE(pumpUntil([&] { return !notifications.notices().empty(); }, 10s));
    ASSERT_THAT(notifications.notices(), SizeIs(1));
    EXPECT_EQ(notifications.notices()[0].appName, "SorvaneAgent");
    EXPECT_EQ(notifications.notices()[0].summary, "SorvaneAgent");
    EXPECT_EQ(notifications.notices()[0].body, kNoTrayNotice);
    EXPECT_EQ(notifications.notices()[0].icon, "sorvane-agent");
    EXPECT_EQ(notifications.notices()[0].imageWidth, 48);
    EXPECT_THAT(notifications.notices()[0].actions, IsEmpty());
    EXPECT_FALSE(app->taskBarIcon()->IsIconInstalled());

    MainFrame* main = getMainFrame();
    ASSERT_TRUE(cameOnScreen(main));
    main->Close();
    pumpFor(300ms);
    EXPECT_TRUE(onScreen(main)) << "closed without a tray, the window was hidden for good";

    // Hidden all the same (a job's progress dialog gave the screen back...):
    // a second start of the program brings it forward.
    main->Hide();
    pumpFor(100ms);
    std::string why;
    ASSERT_TRUE(platform::askRunningCopyForward(platform::activationSocketPath(platform::configFolder()), 5000, &why))
        << why;
    EXPECT_TRUE(cameOnScreen(main));
    EXPECT_EQ(countLines("A second start asked for the window"), 1);
}

// A settings value the agent refuses is said at start, in a notice with the
// reason, not only in the log.
TEST_F(AppTest, RefusedSettingIsSaidAtStart) {
    TestNotificationServer notifications;
    setenv("SORVANE_KEY_STORE", "wallet", 1);
    const bool started = start();
    unsetenv("SORVANE_KEY_STORE");
    ASSERT_TRUE(started);
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& notice : notifications.notices())
                if (notice.summary == "SorvaneAgent settings") return true;
            return false;
        },
        10s));
    for (const auto& notice : notifications.notices()) {
        if (notice.summary != "SorvaneAgent settings") continue;
        EXPECT_EQ(notice.body,
                  "SORVANE_KEY_STORE must be auto, keyring or file; kept auto (the key is left where it is)");
    }
    EXPECT_THAT(modals().records(), IsEmpty()) << "a notice, not a box";
}

// The same notice without a notification server reaches the log.
TEST_F(AppTest, WithoutANotificationServerTheNoticeIsLogged) {
    app->trayHost = false;
    ASSERT_TRUE(start());
    EXPECT_TRUE(pumpUntil([] { return countLinesWith(std::string("Notice: ") + kNoTrayNotice) == 1; }, 10s));
    EXPECT_TRUE(pumpUntil([] { return countLinesWith("No desktop notification (") == 1; }, 10s));
    EXPECT_THAT(modals().records(), IsEmpty());
}

TEST_F(AppTest, WithAStatusNotifierWatcherTheIconGoesThere) {
    TestWatcher watcher;
    ASSERT_TRUE(start());
    EXPECT_EQ(countLinesWith("Tray: the status notifier icon, as a status notifier watcher runs on the session bus"),
              1);
    ASSERT_TRUE(watcher.registered(1, 2s)) << "no registration within 2 s";
    EXPECT_FALSE(app->taskBarIcon()->IsIconInstalled()) << "no second icon in the X11 tray";
    // Closing the window hides it: the icon brings it back.
    MainFrame* main = getMainFrame();
    ASSERT_TRUE(cameOnScreen(main));
    main->Close();
    EXPECT_TRUE(pumpUntil([&] { return !onScreen(main); }, 5s));
    EXPECT_THAT(modals().records(), IsEmpty());
}

// The panel starts with the agent at login: its watcher comes after the
// agent looked. The icon moves there (the item first), back to the X11 tray
// when the watcher goes, and no notice says that there is no tray.
TEST_F(AppTest, ATrayThatComesAfterTheStartGetsTheIconAndNoNoticeIsGiven) {
    TestNotificationServer notifications;
    app->trayHost = false;
    app->setNoTrayNoticeDelay(60000);
    ASSERT_TRUE(start());
    EXPECT_EQ(app->trayKind(), TrayKind::None);
    EXPECT_TRUE(app->noTrayNoticeWaiting());
    EXPECT_FALSE(hasTrayIcon());

    auto watcher = std::make_unique<TestWatcher>();
    ASSERT_TRUE(watcher->registered(1, 10s)) << "the icon never reached the watcher that came late";
    EXPECT_EQ(app->trayKind(), TrayKind::StatusNotifier);
    EXPECT_EQ(countLinesWith("Tray: now the status notifier icon, as a status notifier watcher runs"), 1);
    EXPECT_FALSE(app->noTrayNoticeWaiting());
    EXPECT_TRUE(hasTrayIcon());
    EXPECT_FALSE(app->taskBarIcon()->IsIconInstalled());
    // Closing the window hides it now: the icon brings it back.
    MainFrame* main = getMainFrame();
    ASSERT_TRUE(cameOnScreen(main));
    main->Close();
    EXPECT_TRUE(pumpUntil([&] { return !onScreen(main); }, 5s));

    // The watcher goes; trayer is the X11 tray of the test display.
    app->trayHost = true;
    watcher.reset();
    ASSERT_TRUE(pumpUntil([&] { return app->trayKind() == TrayKind::XEmbed; }, 10s));
    EXPECT_EQ(countLinesWith("Tray: now the X11 tray icon, as no status notifier watcher, but an X11 tray"),
              1);
    EXPECT_TRUE(app->taskBarIcon()->IsIconInstalled());
    EXPECT_TRUE(hasTrayIcon());

    // And it comes back: the item again, and nothing in the X11 tray.
    watcher = std::make_unique<TestWatcher>();
    ASSERT_TRUE(watcher->registered(1, 10s));
    EXPECT_EQ(app->trayKind(), TrayKind::StatusNotifier);
    EXPECT_FALSE(app->taskBarIcon()->IsIconInstalled());
    EXPECT_THAT(notifications.notices(), IsEmpty());
    EXPECT_EQ(countLinesWith("Notice: "), 0);
}

// Without any tray some time after the start, the diver is told once: not
// again when a tray came and went.
TEST_F(AppTest, TheNoTrayNoticeIsGivenOnceAfterTheWaitAndNeverTwice) {
    TestNotificationServer notifications;
    app->trayHost = false;
    ASSERT_TRUE(start());
    EXPECT_THAT(notifications.notices(), IsEmpty()) << "told before the wait was over";
    ASSERT_TRUE(pumpUntil([&] { return notifications.notices().size() == 1; }, 10s));
    EXPECT_EQ(countLinesWith("Tray: no tray came within 200 ms"), 1);

    auto watcher = std::make_unique<TestWatcher>();
    ASSERT_TRUE(watcher->registered(1, 10s));
    watcher.reset();
    ASSERT_TRUE(pumpUntil([&] { return app->trayKind() == TrayKind::None; }, 10s));
    EXPECT_FALSE(hasTrayIcon()) << "closing must minimise again";
    EXPECT_FALSE(app->noTrayNoticeWaiting());
    EXPECT_EQ(countLinesWith("Notice: " + std::string(kNoTrayNotice)), 1);
    EXPECT_EQ(notifications.notices().size(), 1u);
}

TEST_F(AppTest, ExitReleasesTheLockTheIconAndTwoDialogsButNotTheMainWindow) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(cameOnScreen(getMainFrame()));
    wxWeakRef<wxTaskBarIcon> icon(app->taskBarIcon());
    wxWeakRef<UploadDivesProgressDialog> progress(getUploadDivesProgressDialog());
    wxWeakRef<AboutDilog> about(getAboutDialog());
    wxWeakRef<MainFrame> main(getMainFrame());
    setCurrentDialog(progress, true);
    Logger::clear();

    EXPECT_EQ(exit(), 0);
    EXPECT_THAT(Logger::lines(), ::testing::Contains("Exit from application"));
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
    EXPECT_FALSE(icon);
    EXPECT_FALSE(progress);
    EXPECT_FALSE(about);
    EXPECT_EQ(getUploadDivesProgressDialog(), nullptr);
    EXPECT_EQ(getAboutDialog(), nullptr);
    // The tray could no longer bring forward a dialog that is gone.
    EXPECT_EQ(currentDialog, nullptr);
    EXPECT_TRUE(main);
    EXPECT_EQ(getMainFrame(), main.get());
    EXPECT_EQ(app->timer(), nullptr);
    EXPECT_EQ(app->pendingRetry(), nullptr);
}

TEST_F(AppTest, RetryOfPendingUploadsCanBeTurnedOff) {
    setenv("SORVANE_RETRY_PENDING", "false", 1);
    const bool started = start();
    unsetenv("SORVANE_RETRY_PENDING");
    ASSERT_TRUE(started);
    ASSERT_NE(app->pendingRetry(), nullptr);
    EXPECT_FALSE(app->pendingRetry()->enabled());
}

// The drivers get their Bluetooth LE links before the main window lists the
// computers: a model reached only over Bluetooth LE is offered. (The library's
// list is built once per process; ctest runs each test alone.)
TEST_F(AppTest, OffersModelsReachedOverBluetoothLE) {
    job_harness::TempDir folder;
    const std::string scenario = folder.file("scenario");
    job_harness::writeFile(scenario, "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n");
    setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN, 1);
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    const bool started = start();
    unsetenv("SORVANE_LIBDIVECOMPUTER");
    unsetenv("LIBDC_STANDIN_SCENARIO");
    ASSERT_TRUE(started);
    ComputerFactory* factory = getMainFrame()->getComputerFactory();
    ASSERT_EQ(factory->libdcUnavailable(), "");
    const auto make = factory->computers.find("Shearwater");
    ASSERT_NE(make, factory->computers.end());
    ASSERT_EQ(make->second.size(), 1u);
    EXPECT_EQ(make->second[0].driver, "LDC Shearwater Perdix 2");
    EXPECT_EQ(make->second[0].transports, static_cast<unsigned>(TRANSPORT_BLE));
}

}  // namespace
}  // namespace app_test
