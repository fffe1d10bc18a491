// The real tray program runs a job to its ending (the application of
// sorvane-agent with a driver that presses its buttons); the diver then leaves
// by the tray's "Exit", or the session ends the program with SIGTERM. Either
// way the program ends through its own exit, and the job has exactly one
// record that sorvane-cli lists: sent, or pending with its own slot.
#include <gmock/gmock.h>
#include <signal.h>

#include <map>
#include <optional>
#include <string>

#include "cli_job/JobHarness.h"
#include "computers_factory/FakeSysfs.h"
#include "support/TestPaths.h"

namespace app_test {
namespace {

using job_harness::Child;
using job_harness::countOf;
using job_harness::DevService;
using job_harness::ProgramResult;
using job_harness::readFile;
using job_harness::runProgram;
using job_harness::ServiceOffline;
using job_harness::TempDir;
using job_harness::waitFor;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kEndingShown[] = "Driver: ending shown";
constexpr char kExited[] = "Exit from application";

struct Way {
    const char* name;
    bool serviceDown;  // the upload is kept for later
    bool signalled;    // SIGTERM rather than "Exit"
};

class AgentEnding : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
        env = service.agentEnv();
        env["HOME"] = home.path();
        env["XDG_CONFIG_HOME"] = home.file("config");
        env["SORVANE_SYSFS_ROOT"] = sysfs.root();
        env["SORVANE_LOG_FILE"] = home.file("agent.log");
        env["SORVANE_START_ON_LOGIN"] = "false";
        // Nothing may send the kept upload but the test.
        env["SORVANE_RETRY_PENDING"] = "false";
    }
    ProgramResult cli(const std::vector<std::string>& args, const std::string& input = "") {
        return runProgram(SORVANE_CLI, args, env, input);
    }
    std::string log() const { return readFile(home.file("agent.log")); }

    DevService service{SORVANE_DEVSERVER};
    TempDir home;
    FakeSysfs sysfs;
    std::map<std::string, std::string> env;
};

TEST_P(AgentEnding, TheJobHasExactlyOneRecordAndTheProgramEndsByItsOwnExit) {
    const Way way = GetParam();
    const ProgramResult login = cli({"login", "--email", DevService::kEmail},
                                    std::string(DevService::kPassword) + "\n");
    ASSERT_EQ(login.status, 0) << login.err;

    std::optional<ServiceOffline> offline;
    if (way.serviceDown) offline.emplace(service);
    std::map<std::string, std::string> agentEnv = env;
    agentEnv["SORVANE_DRIVE"] = way.signalled ? "wait" : "exit";
    Child agent(SORVANE_AGENT_DRIVEN, {}, agentEnv);
    ASSERT_TRUE(waitFor([&] { return log().find(kEndingShown) != std::string::npos; }, 60s)) << log();
    if (way.signalled) agent.signal(SIGTERM);
    const ProgramResult ended = agent.wait();
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(countOf(log(), kExited), 1) << log();
    EXPECT_EQ(countOf(log(), std::string(kEndingShown) + " 0\n"), 1) << "the job made record 0";

    if (offline) offline->comeBack();
    const ProgramResult listed = cli({"pending"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(countOf(listed.out, "\n"), 1) << listed.out;
    if (way.serviceDown) {
        EXPECT_THAT(listed.out, StartsWith("0\t"));
        EXPECT_EQ(countOf(listed.out, "\tpending\t"), 1) << listed.out;
        EXPECT_EQ(service.uploadCount(), 0u);
        // The record's slot holds this job's upload: it is sent, once.
        const ProgramResult sent = cli({"pending", "send", "0"});
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(service.uploadCount(), 1u);
    } else {
        EXPECT_THAT(listed.out, StartsWith("0\t"));
        EXPECT_EQ(countOf(listed.out, "\tsent\t" + service.base() + "uploads/"), 1) << listed.out;
        EXPECT_EQ(service.uploadCount(), 1u);
    }
}

// The emulator as the README's demo suggests it, with the port left to the
// agent: the first "Upload Dives" runs the job to its ending, with no port
// looked for.
class FirstTry : public AgentEnding {};

TEST_F(FirstTry, TheEmulatorUploadsOnTheFirstPressWithThePortLeftToTheAgent) {
    const ProgramResult login =
        cli({"login", "--email", DevService::kEmail}, std::string(DevService::kPassword) + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
    std::map<std::string, std::string> agentEnv = env;
    agentEnv["SORVANE_DRIVE"] = "exit";
    agentEnv["SORVANE_DRIVE_PORT"] = "agent";
    Child agent(SORVANE_AGENT_DRIVEN, {}, agentEnv);
    ASSERT_TRUE(waitFor([&] { return log().find(kEndingShown) != std::string::npos; }, 60s)) << log();
    const ProgramResult ended = agent.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(countOf(log(), "Start uploading dives"), 1) << log();
    EXPECT_EQ(countOf(log(), "Unable to detect port"), 0) << log();
    EXPECT_EQ(countOf(log(), "Checking for interesting ports"), 0) << log();
    EXPECT_EQ(service.uploadCount(), 1u);
}

const Way kWays[] = {
    {"ExitAfterASentUpload", false, false},
    {"ExitAfterAKeptUpload", true, false},
    {"SigtermAfterASentUpload", false, true},
    {"SigtermAfterAKeptUpload", true, true},
};
INSTANTIATE_TEST_SUITE_P(Ways, AgentEnding, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test
