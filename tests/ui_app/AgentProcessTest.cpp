// Real sorvane-agent processes on the test display: one copy per user, and
// the start-at-login entry each start writes or leaves.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "cli_job/JobHarness.h"
#include "computers_factory/FakeSysfs.h"
#include "ui_app/XWindows.h"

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

TEST_F(AgentProcess, ASecondCopyForTheSameUserIsRefusedAndTheFirstGoesOn) {
    auto first = startAgent("first.log");
    ASSERT_TRUE(logged("first.log", kWatchStarted)) << log("first.log");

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
    EXPECT_EQ(countOf(log("second.log"), "Start loading all Dialog in startup"), 0);
    EXPECT_EQ(countOf(log("second.log"), kWatchStarted), 0);

    // The first is undisturbed: still running, still watching.
    const std::size_t before = log("first.log").size();
    EXPECT_TRUE(waitFor([&] { return log("first.log").size() > before; }, 5s));
    EXPECT_TRUE(running(first->pid()));
    EXPECT_EQ(countOf(log("first.log"), kRefused), 0);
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
