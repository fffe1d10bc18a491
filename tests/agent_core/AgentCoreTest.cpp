// The agent object in this process: its job, its guards and its facade, with
// the stand-in libdivecomputer and the development service as a child. There
// is one agent per process, so its home folder and settings are put in place
// by the test environment before the first test asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "agent/JobThread.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "agent_core/AgentHarness.h"
#include "cli_job/JobHarness.h"
#include "computers/ComputerFactory.h"
#include "foundation/SVException.h"

namespace {

using namespace agent_harness;
using namespace job_harness;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The error texts each begin with a blank, because getErrors joins them directly, as in kGuard +
// kGuard + kCancelled.
const std::string kEmail = DevService::kEmail;
const std::string kPassword = DevService::kPassword;
const std::string kGuard = " The command is disabled while uploading dives is in progress";
const std::string kCancelled = " Cancelled";
// A driver scenario with one dive followed by a fail line, so the transfer fails during the
// download.
const char kFailingScenario[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "dive 01 01\nsample time 0\n"
    "fail -6\n";

// Registered at static initialisation so gtest sets it up before the first test; gtest takes
// ownership of the pointer, and the cast gives access to the service and the scenario root.
AgentEnvironment* const environment =
    static_cast<AgentEnvironment*>(::testing::AddGlobalTestEnvironment(new AgentEnvironment));

class AgentCore : public ::testing::Test {
protected:
    // The one agent of the process is shared, so state such as the sign-in and the last results
    // carries from test to test.
    SorvaneAgent& agent = SorvaneAgent::instance();
    DevService& service = *environment->service;

    // Stops any job left running and removes injected service faults, so the next test starts
    // idle.
    void TearDown() override {
        agent.cancelUploadDives();
        service.clearFaults();
    }

    // Signs in only when no user is signed in, since the session survives between tests.
    void signIn() {
        if (!agent.getLogedUser().empty()) return;
        ASSERT_TRUE(agent.login_email(kEmail, kPassword));
        ASSERT_EQ(agent.getLogedUser(), "ann");
    }

    static void useScenario(const std::string& text) { environment->useScenario(text); }

    // The driver's trace file, read to count device_close calls.
    static std::string trace() { return readFile(environment->root->file("trace")); }

    // Polls for up to 30 seconds; a false result means the job never ended.
    bool waitForTheEnd() {
        return waitFor([&] { return !agent.isUploadDivesRuning(); }, std::chrono::seconds(30));
    }

    // A job of the waiting scenario, inside its download.
    void startWaitingJob() {
        useScenario(kWaitingScenario);
        agent.startUploadDives(kStandinComputer, kAnyPort);
        // Waiting until the first dive is reached puts the job inside its download before a cancel
        // or a sign-in is tried.
        ASSERT_TRUE(
            waitFor([&] { return agent.uploadDivesStatus().current_dive >= 1; }, std::chrono::seconds(8)));
        ASSERT_TRUE(agent.isUploadDivesRuning());
    }

    // The message a driver fails with when it downloads on its own.
    static std::string failureOf(const std::string& computer, const std::string& port) {
        ComputerFactory factory;
        std::unique_ptr<Computer> driver(factory.createComputer(computer, port));
        std::string document;
        try {
            driver->get_all_dives(document);
        } catch (const SVException& e) {
            return e.what();
        }
        return "(no failure)";
    }
};

// First in this file: it needs an agent that has never run a job.
TEST_F(AgentCore, BeforeAnyJobTheQueriesAreIdle) {
    EXPECT_FALSE(agent.isUploadDivesRuning());
    EXPECT_EQ(agent.uploadDivesProgress(), 0);
    EXPECT_FALSE(agent.isDivesXmlReady());
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_FALSE(agent.ischeckDisconnect());
    // (-1, -1, 0, 0) is the status reported while no driver exists.
    EXPECT_EQ(agent.uploadDivesStatus(), ComputerStatus(-1, -1, 0, 0));
    agent.cancelUploadDives();  // nothing to stop
    agent.deleteDiveComputerInstance();
    EXPECT_FALSE(agent.isUploadDivesRuning());
}

TEST_F(AgentCore, AppName) {
    EXPECT_EQ(SorvaneAgent::AppName(), "SorvaneAgent");
}

TEST_F(AgentCore, AJobUploadsTheDocumentAndKeepsItsResults) {
    signIn();
    const unsigned before = service.uploadCount();
    useScenario(kQuickScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    EXPECT_EQ(agent.getErrors(), "");
    const std::string link = agent.completionURL();
    EXPECT_THAT(link, StartsWith(service.base() + "uploads/"));
    EXPECT_FALSE(agent.ischeckDisconnect());
    EXPECT_TRUE(agent.isDivesXmlReady());
    EXPECT_EQ(agent.uploadDivesProgress(), 100);
    // A finished job reports state 2 along with full progress.
    EXPECT_EQ(agent.uploadDivesStatus().state, 2);

    const auto state = service.state();
    // The new upload sits at index `before` in the service's list.
    ASSERT_EQ(state["uploads"].Size(), before + 1);
    const auto& upload = state["uploads"][before];
    EXPECT_EQ(std::string(upload["completion_form_url"].GetString()), link);
    EXPECT_EQ(std::string(upload["computer_model"].GetString()), kStandinComputer);
    EXPECT_EQ(countOf(upload["document"].GetString(), "<DIVE>"), 2);
    EXPECT_THAT(std::string(upload["log"].GetString()), HasSubstr("Dive: number=2"));

    // The results stay until the next job.
    EXPECT_EQ(agent.completionURL(), link);
    EXPECT_TRUE(agent.isDivesXmlReady());
}

TEST_F(AgentCore, StartingAJobClearsTheLastResultsAtOnce) {
    signIn();
    useScenario(kQuickScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    ASSERT_THAT(agent.completionURL(), Not(IsEmpty()));
    ASSERT_TRUE(agent.isDivesXmlReady());

    // A failing job must clear the previous address and document readiness.
    useScenario(kFailingScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_FALSE(agent.isDivesXmlReady());
    ASSERT_THAT(agent.getErrors(), Not(IsEmpty()));

    // Starting a job clears the errors and the last results at once, before the new job has
    // finished.
    useScenario(kWaitingScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    EXPECT_TRUE(agent.isUploadDivesRuning());
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_FALSE(agent.isDivesXmlReady());
    agent.cancelUploadDives();
    EXPECT_FALSE(agent.isUploadDivesRuning());
}

struct FailureCase {
    const char* name;
    const char* scenario;
};

// gtest calls this to show the case name instead of the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentCoreFailure : public AgentCore, public ::testing::WithParamInterface<FailureCase> {};

// The job's error text is one blank and the driver's message, and nothing is uploaded.
TEST_P(AgentCoreFailure, DriverFailureEndsTheJobWithItsText) {
    signIn();
    useScenario(GetParam().scenario);
    const std::string message = failureOf(kStandinComputer, kAnyPort);
    ASSERT_NE(message, "(no failure)");
    const unsigned before = service.uploadCount();

    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    EXPECT_EQ(agent.getErrors(), " " + message);
    EXPECT_FALSE(agent.isUploadDivesRuning());
    EXPECT_FALSE(agent.isDivesXmlReady());
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_EQ(service.uploadCount(), before);
}

// The name generator turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Standin, AgentCoreFailure,
                         ::testing::Values(FailureCase{"DeviceDoesNotOpen",
                                                       "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                                                       "status dc_device_open -4\n"
                                                       "dive 01 01\nsample time 0\n"},
                                           FailureCase{"TransferFails", kFailingScenario}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// The factory's failure passes to the caller: no job, no driver.
TEST_F(AgentCore, ComputerThatCannotBeMadeThrowsAndLeavesNoJobAndNoDriver) {
    signIn();
    // Three computers the factory cannot make; before each one a finished quick job leaves
    // progress at 100, so a reading of 0 afterwards shows that the failed start dropped the old
    // driver.
    for (const auto& [computer, port] : std::vector<std::pair<std::string, std::string>>{
             {"ACME 3000", kAnyPort}, {"LDC Acme Nothing", kAnyPort}, {"SUUNTO", "/nonexistent/ttyUSB9"}}) {
        useScenario(kQuickScenario);
        agent.startUploadDives(kStandinComputer, kAnyPort);
        ASSERT_TRUE(waitForTheEnd());
        ASSERT_EQ(agent.uploadDivesProgress(), 100);  // the last job's driver

        EXPECT_THROW(agent.startUploadDives(computer, port), SVException) << computer;
        EXPECT_FALSE(agent.isUploadDivesRuning()) << computer;
        EXPECT_EQ(agent.uploadDivesProgress(), 0) << computer;
        EXPECT_EQ(agent.uploadDivesStatus(), ComputerStatus(-1, -1, 0, 0)) << computer;
        agent.cancelUploadDives();  // with no driver it only waits for a worker
    }
}

// A system out of threads: the start fails with the reason, no job is left
// running, and the next start works.
TEST_F(AgentCore, AJobWithoutAThreadFailsToStartAndLeavesNoJobRunning) {
    signIn();
    const unsigned before = service.uploadCount();
    useScenario(kQuickScenario);
    // Swaps in a thread starter that throws boost::thread_resource_error, and the destructor
    // restores the default even if the block exits by an exception.
    struct NoThreads {
        NoThreads() {
            job_thread::replaceStarter(
                [](std::function<void()>) -> boost::thread { throw boost::thread_resource_error(); });
        }
        ~NoThreads() { job_thread::replaceStarter(nullptr); }
    };
    {
        NoThreads refused;
        try {
            agent.startUploadDives(kStandinComputer, kAnyPort);
            ADD_FAILURE() << "no exception";
        } catch (const SVException& e) {
            EXPECT_THAT(e.what(),
                        StartsWith("Cannot start the upload: the system refused a thread for it ("));
            EXPECT_THAT(e.what(), HasSubstr("thread_resource_error"));
        }
        EXPECT_FALSE(agent.isUploadDivesRuning());
        EXPECT_EQ(agent.uploadDivesStatus(), ComputerStatus(-1, -1, 0, 0));
        agent.cancelUploadDives();  // returns at once: there is nothing to wait for
    }
    EXPECT_EQ(service.uploadCount(), before);

    // With the normal starter back, the same start works and uploads once.
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_THAT(agent.completionURL(), StartsWith(service.base() + "uploads/"));
    EXPECT_EQ(service.uploadCount(), before + 1);
}

TEST_F(AgentCore, SignInDuringAJobIsRefusedWithoutReachingTheService) {
    signIn();
    startWaitingJob();
    // A wrong password that reached the service would throw its refusal.
    bool accepted = true;
    EXPECT_NO_THROW(accepted = agent.login_email(kEmail, "not-the-password"));
    EXPECT_FALSE(accepted);
    // Each refused sign-in appends the guard text to the errors instead of throwing.
    EXPECT_EQ(agent.getErrors(), kGuard);
    EXPECT_NO_THROW(accepted = agent.login_fb("100000000000001", "no-such-token"));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(agent.getErrors(), kGuard + kGuard);
    EXPECT_EQ(agent.getLogedUser(), "ann");
    EXPECT_TRUE(agent.isUploadDivesRuning());

    agent.cancelUploadDives();
    // Cancelling appends its own text after the guard texts rather than clearing them.
    EXPECT_EQ(agent.getErrors(), kGuard + kGuard + kCancelled);

    // Once the job is over, a sign-in empties the errors and reaches the service.
    EXPECT_THROW(agent.login_email(kEmail, "not-the-password"), SVException);
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_TRUE(agent.login_email(kEmail, kPassword));
    EXPECT_EQ(agent.getLogedUser(), "ann");
}

TEST_F(AgentCore, LogoffLeavesAnEmptySessionSoNoneIsRestored) {
    signIn();
    ASSERT_THAT(ProfileStore::current().readSecure(profile_keys::kUserInfo), HasSubstr("\"token\""));
    ASSERT_TRUE(agent.restore_login());

    agent.logoff();
    EXPECT_EQ(agent.getLogedUser(), "");
    // Logging off leaves "{}" as the secure session, and reloading the store shows that value was
    // written to disk.
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::kUserInfo), "{}");
    EXPECT_FALSE(agent.restore_login());
    ProfileStore::current().load();  // as at the next start
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::kUserInfo), "{}");
    EXPECT_FALSE(agent.restore_login());
    EXPECT_EQ(agent.getLogedUser(), "");
}

TEST_F(AgentCore, CancelStopsAStandinDownload) {
    signIn();
    const unsigned before = service.uploadCount();
    // Comparing the close count before and after shows the cancelled job closed the device exactly
    // once.
    const int closedBefore = countOf(trace(), "device_close");
    startWaitingJob();
    const auto asked = std::chrono::steady_clock::now();
    agent.cancelUploadDives();
    // The library would give up by itself after ten seconds, with another text.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    EXPECT_FALSE(agent.isUploadDivesRuning());
    EXPECT_EQ(agent.getErrors(), kCancelled);
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_FALSE(agent.isDivesXmlReady());
    EXPECT_EQ(countOf(trace(), "device_close"), closedBefore + 1);
    EXPECT_EQ(service.uploadCount(), before);
}

// The driver forgets stop requests when its download begins; one made before
// the worker got there must not be lost.
TEST_F(AgentCore, CancelRightAfterTheStartIsNotLost) {
    // Repeated three times so a cancel racing the worker's start is exercised more than once; no
    // sign-in is needed because nothing reaches the upload.
    for (int i = 0; i < 3; ++i) {
        useScenario(kWaitingScenario);
        agent.startUploadDives(kStandinComputer, kAnyPort);
        const auto asked = std::chrono::steady_clock::now();
        agent.cancelUploadDives();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
        EXPECT_FALSE(agent.isUploadDivesRuning());
        EXPECT_EQ(agent.getErrors(), kCancelled);
    }
}

TEST_F(AgentCore, DeleteDuringAJobStopsItBeforeTheDriverGoes) {
    signIn();
    const unsigned before = service.uploadCount();
    const int closedBefore = countOf(trace(), "device_close");
    startWaitingJob();
    // Deleting the driver first cancels the job; afterwards the status is back to the idle value
    // and the device was closed once.
    agent.deleteDiveComputerInstance();
    EXPECT_FALSE(agent.isUploadDivesRuning());
    EXPECT_EQ(agent.getErrors(), kCancelled);
    EXPECT_EQ(agent.uploadDivesStatus(), ComputerStatus(-1, -1, 0, 0));
    EXPECT_EQ(countOf(trace(), "device_close"), closedBefore + 1);
    EXPECT_EQ(service.uploadCount(), before);
}

// Only one job at a time: a new one first stops the running one.
TEST_F(AgentCore, ANewJobStopsTheRunningOne) {
    signIn();
    const unsigned before = service.uploadCount();
    // The waiting job never uploads: only the quick job's document, with two dives, reaches the
    // service.
    startWaitingJob();
    useScenario(kQuickScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_THAT(agent.completionURL(), StartsWith(service.base() + "uploads/"));
    const auto state = service.state();
    ASSERT_EQ(state["uploads"].Size(), before + 1);
    EXPECT_EQ(countOf(state["uploads"][before]["document"].GetString(), "<DIVE>"), 2);
}

TEST_F(AgentCore, UnreachableServiceKeepsTheUploadAsPending) {
    signIn();
    const unsigned before = service.uploadCount();
    // Read before the job, so the test knows which slot the kept document will be in.
    const long slot = UploadHistory::nextOfflineSlot();
    // The service stays unreachable until comeBack is called.
    ServiceOffline offline(service);
    useScenario(kQuickScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitForTheEnd());
    // A kept upload is not an error: the errors stay empty while the disconnect flag is set and
    // the document counts as ready.
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_EQ(agent.completionURL(), "");
    EXPECT_TRUE(agent.ischeckDisconnect());
    EXPECT_TRUE(agent.isDivesXmlReady());
    offline.comeBack();
    // Even after the service is back, nothing was uploaded; the document sits only in its offline
    // slot.
    EXPECT_EQ(service.uploadCount(), before);
    const std::string kept =
        ProfileStore::current().read(profile_keys::numberedKey(profile_keys::kXmlFormSend, slot));
    EXPECT_EQ(countOf(kept, "<DIVE>"), 2);
}

}  // namespace
