// Real sorvane-agent processes on the test display: one copy per user, and
// the start-at-login entry each start writes or leaves.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cli_job/JobHarness.h"
#include "computers_factory/FakeSysfs.h"
#include "support/TestPaths.h"
#include "ui_app/XWindows.h"
#include "ui_app/XfceSession.h"
#include "ui_support/DesktopPeers.h"
#include "ui_support/UiTest.h"

namespace app_test {
namespace {

using job_harness::Child;
using job_harness::countOf;
using job_harness::readFile;
using job_harness::TempDir;
using job_harness::waitFor;
using job_harness::writeFile;
using namespace std::chrono_literals;

constexpr char kRefused[] = "Another program instance is already running, aborting.";
constexpr char kWatchStarted[] = "Start the check for connected device timer";

// The process state letter from /proc ('Z' once it has ended and waits to be
// reaped, 0 when it is gone).
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool running(pid_t pid) {
    const char state = stateOf(pid);
    return state != 0 && state != 'Z';
}

// One user's home folder; the agents started for it share it.
class AgentProcess : public ::testing::Test {
protected:
    std::unique_ptr<Child> startAgent(const std::string& log, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"XDG_CONFIG_HOME", home.file("config")},
                                                  {"SORVANE_SYSFS_ROOT", sysfs.root()},
                                                  {"SORVANE_LOG_FILE", home.file(log)}};
        for (const auto& [name, value] : extra) env[name] = value;
        return std::make_unique<Child>(SORVANE_AGENT, std::vector<std::string>{}, env);
    }
    std::string log(const std::string& name) const { return readFile(home.file(name)); }
    bool logged(const std::string& name, const std::string& line, std::chrono::milliseconds limit = 30s) {
        return waitFor([&] { return log(name).find(line) != std::string::npos; }, limit);
    }
    std::string entry() const { return home.file("config/autostart/sorvane-agent.desktop"); }

    TempDir home;
    FakeSysfs sysfs;
};

// The diver starts the agent again to reach it: the second copy brings the
// first one's window forward and ends; the first goes on.
TEST_F(AgentProcess, ASecondStartBringsTheRunningCopyForwardAndEnds) {
    auto first = startAgent("first.log");
    ASSERT_TRUE(logged("first.log", kWatchStarted)) << log("first.log");
    // No status notifier watcher on the bus, but trayer: the old icon, as ever.
    EXPECT_EQ(countOf(log("first.log"), "Tray: the X11 tray icon, as no status notifier watcher, but an X11 tray"), 1)
        << log("first.log");
    ASSERT_TRUE(waitFor([&] { return viewableWindowsOf(first->pid()) > 0; }, 30s));
    closeWindowsOf(first->pid());
    ASSERT_TRUE(waitFor([&] { return viewableWindowsOf(first->pid()) == 0; }, 30s)) << "closing hides it in the tray";

    auto second = startAgent("second.log");
    ASSERT_TRUE(waitFor([&] { return !running(second->pid()); }, 30s)) << "it ends by itself, without a box";
    const auto result = second->wait();
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_EQ(countOf(log("second.log"), kRefused), 1);
    EXPECT_EQ(countOf(log("second.log"), "The running copy brought its window forward"), 1) << log("second.log");
    EXPECT_EQ(countOf(log("second.log"), "Start loading all Dialog in startup"), 0);
    EXPECT_TRUE(waitFor([&] { return viewableWindowsOf(first->pid()) > 0; }, 30s)) << "the window came back";
    EXPECT_EQ(countOf(log("first.log"), "A second start asked for the window"), 1);
    EXPECT_TRUE(running(first->pid()));
    EXPECT_EQ(countOf(log("first.log"), kRefused), 0);
}

// A running copy that cannot be reached (its door is gone): the second copy
// is refused with the toolkit's error box, as before, and the first goes on.
TEST_F(AgentProcess, ASecondCopyThatCannotReachTheFirstIsRefused) {
    const auto removeDoors = [] {
        int doors = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
            if (entry.path().filename().string().rfind("sorvane-agent-", 0) == 0) {
                std::filesystem::remove(entry.path());
                ++doors;
            }
        return doors;
    };
    removeDoors();  // of agents that earlier tests ended by force
    auto first = startAgent("first.log");
    ASSERT_TRUE(logged("first.log", kWatchStarted)) << log("first.log");
    ASSERT_EQ(removeDoors(), 1);

    auto second = startAgent("second.log");
    ASSERT_TRUE(logged("second.log", kRefused)) << log("second.log");
    // Its error report is the toolkit's box; the user closes it and the copy ends.
    int asked = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            asked += closeWindowsOf(second->pid());
            return !running(second->pid());
        },
        30s));
    EXPECT_GE(asked, 1) << "the refusal was not shown";
    const auto result = second->wait();
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_EQ(countOf(log("second.log"), kRefused), 1);
    EXPECT_EQ(countOf(log("second.log"), "The running copy cannot be asked to show its window: Cannot reach "), 1)
        << log("second.log");
    EXPECT_EQ(countOf(log("second.log"), "Start loading all Dialog in startup"), 0);
    EXPECT_EQ(countOf(log("second.log"), kWatchStarted), 0);

    // The first is undisturbed: still running, its window still on screen.
    EXPECT_TRUE(running(first->pid()));
    EXPECT_TRUE(waitFor([&] { return viewableWindowsOf(first->pid()) > 0; }, 30s));
    EXPECT_EQ(countOf(log("first.log"), kRefused), 0);
}

// On a desktop with a status notifier watcher the real program registers its
// icon there, and the menu's "Exit" ends it by its own exit.
TEST_F(AgentProcess, RegistersItsIconWithTheDesktopsWatcherAndEndsFromItsMenu) {
    ui_test::TestWatcher watcher;
    auto agent = startAgent("agent.log");
    ASSERT_TRUE(watcher.registered(1, 60s)) << log("agent.log");
    EXPECT_EQ(countOf(log("agent.log"), "Tray: the status notifier icon, as a status notifier watcher runs"), 1)
        << log("agent.log");
    const std::string service = watcher.registrations()[0].service;
    GVariant* id = watcher.property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(g_variant_get_string(id, nullptr), "sorvane-agent");
    g_variant_unref(id);

    ui_test::BusReply shown =
        watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    EXPECT_EQ(shown.error, "");
    ui_test::BusReply clicked =
        watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", 10009, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_EQ(clicked.error, "");
    ASSERT_TRUE(ui_test::pumpUntil([&] { return !running(agent->pid()); }, 30s));
    EXPECT_EQ(agent->wait().status, 0);
    EXPECT_EQ(countOf(log("agent.log"), "Exit from application"), 1);
}

// At login the agent and the panel start together, and the panel's status
// notifier watcher comes a moment after the agent looked. The agent follows
// the real Xfce panel started after it, killed and started again.
TEST_F(AgentProcess, FollowsAPanelThatStartsAfterItGoesAndComesBack) {
    XfceSession desktop;
    auto agent = startAgent("agent.log", {{"DISPLAY", desktop.display()}});
    ASSERT_TRUE(logged("agent.log", kWatchStarted)) << log("agent.log");
    EXPECT_EQ(
        countOf(log("agent.log"), "Tray: no icon, as neither a status notifier watcher nor an X11 tray"), 1)
        << log("agent.log");
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(agent->pid()) + "-1";
    const std::string movedToItem =
        "Tray: now the status notifier icon, as a status notifier watcher runs on the session bus";
    const std::string registered = "Tray: the icon is registered as " + service;
    ui_test::BusPeer peer;
    // What the panel's watcher lists, as "service/path".
    const auto listedByThePanel = [&] {
        GVariant* items = peer.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        bool listed = false;
        for (gsize i = 0; items && i < g_variant_n_children(items); ++i) {
            const char* entry = nullptr;
            g_variant_get_child(items, i, "&s", &entry);
            listed = listed || std::string(entry).rfind(service, 0) == 0;
        }
        if (items) g_variant_unref(items);
        return listed;
    };

    for (int round = 1; round <= 2; ++round) {
        desktop.startPanel();
        ASSERT_TRUE(waitFor([&] { return countOf(log("agent.log"), registered) == round; }, 60s))
            << "round " << round << "\n"
            << log("agent.log");
        EXPECT_EQ(countOf(log("agent.log"), movedToItem), round) << log("agent.log");
        EXPECT_TRUE(listedByThePanel()) << "round " << round;
        desktop.stopPanel();
        // The panel held the X11 tray too: nothing is left.
        ASSERT_TRUE(waitFor(
            [&] {
                return countOf(log("agent.log"),
                               "Tray: now no icon, as neither a status notifier watcher nor an X11 tray") ==
                       round;
            },
            30s))
            << "round " << round << "\n"
            << log("agent.log");
    }
    EXPECT_TRUE(running(agent->pid()));
    EXPECT_LE(countOf(log("agent.log"), "Notice: SorvaneAgent runs without a tray icon"), 1);
}

// "tray = none" (here SORVANE_TRAY) puts up no icon even beside a tray host;
// the diver is told, and closing the window leaves it on screen.
TEST_F(AgentProcess, WithTheTraySetToNoneTheWindowIsNeverHiddenForGood) {
    auto agent = startAgent("agent.log", {{"SORVANE_TRAY", "none"}});
    ASSERT_TRUE(logged("agent.log", kWatchStarted)) << log("agent.log");
    EXPECT_EQ(countOf(log("agent.log"), "Tray: no icon, as the setting tray says none"), 1) << log("agent.log");
    EXPECT_EQ(countOf(log("agent.log"), "Notice: SorvaneAgent runs without a tray icon"), 1) << log("agent.log");
    ASSERT_TRUE(waitFor([&] { return viewableWindowsOf(agent->pid()) > 0; }, 30s));
    EXPECT_GE(closeWindowsOf(agent->pid()), 1);
    std::this_thread::sleep_for(1s);
    EXPECT_GT(viewableWindowsOf(agent->pid()), 0) << "closed without a tray icon, the window was hidden for good";
    EXPECT_TRUE(running(agent->pid()));
}

TEST_F(AgentProcess, WritesItsStartAtLoginEntryAndRemovesItWhenSwitchedOff) {
    {
        auto agent = startAgent("on.log");
        ASSERT_TRUE(logged("on.log", kWatchStarted)) << log("on.log");
    }
    const std::string text = readFile(entry());
    const std::string program = std::filesystem::canonical(SORVANE_AGENT).string();
    EXPECT_THAT(text, ::testing::HasSubstr("\nExec=" + program + "\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nX-SorvaneAgent-Autostart=true\n"));

    {
        auto agent = startAgent("off.log", {{"SORVANE_START_ON_LOGIN", "false"}});
        ASSERT_TRUE(logged("off.log", kWatchStarted)) << log("off.log");
    }
    EXPECT_FALSE(std::filesystem::exists(entry()));
    {
        auto agent = startAgent("off2.log", {{"SORVANE_START_ON_LOGIN", "false"}});
        ASSERT_TRUE(logged("off2.log", kWatchStarted)) << log("off2.log");
    }
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AgentProcess, LeavesAStartAtLoginEntryTheUserChanged) {
    std::filesystem::create_directories(home.file("config/autostart"));
    const std::string changed =
        "[Desktop Entry]\nType=Application\nName=SorvaneAgent\nExec=/usr/bin/sorvane-agent\nHidden=true\n"
        "X-SorvaneAgent-Autostart=true\n";
    writeFile(entry(), changed);
    auto agent = startAgent("agent.log");
    ASSERT_TRUE(logged("agent.log", kWatchStarted)) << log("agent.log");
    EXPECT_EQ(readFile(entry()), changed);
}

// A ticket address that would carry the log in clear: the program says at
// start which setting stops tickets and what it must be.
TEST_F(AgentProcess, SaysAtStartWhyTicketsCannotBeSent) {
    auto agent = startAgent("agent.log", {{"SORVANE_TICKET_URL", "http://tickets.example.org/"}});
    ASSERT_TRUE(logged("agent.log", kWatchStarted)) << log("agent.log");
    EXPECT_EQ(countOf(log("agent.log"),
                      "Support tickets cannot be sent: the setting ticket_url (http://tickets.example.org/) must "
                      "be an https:// address"),
              1)
        << log("agent.log");
}

}  // namespace
}  // namespace app_test
