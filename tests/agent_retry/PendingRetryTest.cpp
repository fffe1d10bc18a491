// The automatic retry of pending uploads and the send lock, with the agent in
// this process, the stand-in libdivecomputer for its jobs and the development
// service as a child. Uploads are kept pending the way a diver's are: a real
// job that finds the service down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/PendingRetry.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "agent_core/AgentHarness.h"
#include "cli_job/JobHarness.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "support/TestPaths.h"

namespace {

using namespace agent_harness;
using namespace job_harness;
using namespace std::chrono_literals;
using profile_keys::numberedKey;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Ms = PendingRetry::Milliseconds;

const char kUploadPath[] = "path=/api/computerupload.json";

// gtest takes ownership of the environment it is given and returns the same pointer, so the cast
// is back to the type just created; every test reaches the shared service and the scenario setter
// through it.
AgentEnvironment* const environment =
    static_cast<AgentEnvironment*>(::testing::AddGlobalTestEnvironment(new AgentEnvironment));

// What the retry reported as sent, from its thread.
class SentLog {
public:
    // The lambda captures this, so the SentLog must outlive any PendingRetry given this callback;
    // the lock is needed because the retry calls it from its own thread while the test reads.
    PendingRetry::SentCallback callback() {
        return [this](long number, const std::string& link) {
            std::lock_guard<std::mutex> guard(mutex_);
            sent_.emplace_back(number, link);
        };
    }
    // Returns a copy taken under the lock, so the test thread checks a consistent snapshot while
    // the retry may still append.
    std::vector<std::pair<long, std::string>> sent() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<long, std::string>> sent_;
};

// The agent is a process-wide singleton, so the login and the profile store carry over from test
// to test; SetUp undoes what would leak between them.
class PendingRetryTest : public ::testing::Test {
protected:
    SorvaneAgent& agent = SorvaneAgent::instance();
    DevService& service = *environment->service;
    SentLog sentLog;

    // Loops inside tests call SetUp again so that each case starts with no pending records from
    // earlier cases and an empty log.
    void SetUp() override {
        if (agent.getLogedUser().empty()) {
            ASSERT_TRUE(agent.login_email(DevService::kEmail, DevService::kPassword));
        }
        // Records other tests left pending would be tried by this test's retry.
        for (const auto& r : UploadHistory::pendingRecords(1000))
            ProfileStore::current().write(numberedKey(profile_keys::kIsPending, r.number),
                                          profile_keys::kFalse);
        // Cleared so that logged() counts only lines written since this SetUp; the exact counts
        // below depend on it.
        Logger::clear();
    }
    void TearDown() override {
        // Cancels a job a test left running and drops unused faults, so neither reaches the next
        // test.
        agent.cancelUploadDives();
        service.clearFaults();
    }

    static void useScenario(const std::string& text) { environment->useScenario(text); }

    // A job whose upload finds no service: the job records it as pending.
    long keepPendingUpload() {
        {
            // The block limits the ServiceOffline to the job's lifetime; the job's upload finds no
            // service and is recorded as pending instead of failing.
            ServiceOffline offline(service);
            useScenario(kQuickScenario);
            agent.startUploadDives(kStandinComputer, kAnyPort);
            EXPECT_TRUE(waitFor([&] { return !agent.isUploadDivesRuning(); }, 30s));
            EXPECT_EQ(agent.getErrors(), "");
            EXPECT_TRUE(agent.ischeckDisconnect());
        }
        EXPECT_TRUE(UploadHistory::isPending(agent.jobRecord()));
        return agent.jobRecord();
    }

    static std::string entry(const char* base, long number) {
        return ProfileStore::current().read(numberedKey(base, number));
    }
    // Counts every occurrence in the whole log, which SetUp emptied, so repeated tries of one
    // record add up.
    static int logged(const std::string& text) { return countOf(Logger::toString(), text); }
    static std::string refusedLine(long number) {
        return "Pending upload " + std::to_string(number) + " refused, no more automatic tries";
    }
    static std::string noReplyLine(long number, const char* wait) {
        return "Pending upload " + std::to_string(number) + ": no reply, next try in " + wait;
    }
};

// nextDelay doubles the wait and caps it at the longest: 300 gives 600, 2400 would give 4800 and
// is cut to 3600, and 1 with a longest of 1 stays 1. The last case doubles max/2+1, which would
// exceed the range of long, and expects the result to stop at the maximum rather than wrap.
TEST(PendingRetrySchedule, WaitsDoubleUpToTheLongest) {
    struct Case {
        long current, max, next;
    };
    const Case cases[] = {{300, 3600, 600},
                          {1200, 3600, 2400},
                          {2400, 3600, 3600},
                          {3600, 3600, 3600},
                          {1, 1, 1},
                          {std::numeric_limits<long>::max() / 2 + 1, std::numeric_limits<long>::max(),
                           std::numeric_limits<long>::max()}};
    for (const Case& c : cases)
        EXPECT_EQ(PendingRetry::nextDelay(Ms(c.current), Ms(c.max)).count(), c.next) << c.current;
}

// The environment variables are set only around the constructor, so the test also shows that the
// delays are read when the object is built; the values are in seconds.
TEST(PendingRetrySchedule, DelaysComeFromTheSettings) {
    const PendingRetry defaults(nullptr);
    EXPECT_EQ(defaults.firstDelay(), 300s);
    EXPECT_EQ(defaults.maxDelay(), 3600s);

    setenv("SORVANE_RETRY_FIRST_DELAY", "7", 1);
    setenv("SORVANE_RETRY_MAX_DELAY", "5", 1);  // shorter than the first: the first
    const PendingRetry fromEnvironment(nullptr);
    unsetenv("SORVANE_RETRY_FIRST_DELAY");
    unsetenv("SORVANE_RETRY_MAX_DELAY");
    EXPECT_EQ(fromEnvironment.firstDelay(), 7s);
    // A longest wait of 5 s below the first of 7 s is raised to the first.
    EXPECT_EQ(fromEnvironment.maxDelay(), 7s);
}

// With a first wait of 100 ms and a longest of 400 ms, failed tries log next waits of 0.2 s once,
// then 0.4 s at each later try, and never 0.8 s.
TEST_F(PendingRetryTest, KeptWhileTheServiceIsDownAndSentOnceByItselfWhenItIsBack) {
    const unsigned before = service.uploadCount();
    const long number = keepPendingUpload();
    ASSERT_TRUE(UploadHistory::isPending(number));

    ServiceOffline offline(service);
    PendingRetry retry(sentLog.callback(), 100ms, 400ms);
    retry.start();
    // Still down: kept, tried again after twice the wait, then at most the longest.
    ASSERT_TRUE(waitFor([&] { return logged(noReplyLine(number, "0.4 s")) >= 2; }, 10s));
    EXPECT_EQ(logged(noReplyLine(number, "0.2 s")), 1);
    EXPECT_EQ(logged(noReplyLine(number, "0.8 s")), 0);
    EXPECT_TRUE(UploadHistory::isPending(number));
    EXPECT_TRUE(sentLog.sent().empty());

    // After the service returns, the 600 ms sleep spans more than one 400 ms wait, so a record
    // sent twice would show up as a second entry.
    offline.comeBack();
    ASSERT_TRUE(waitFor([&] { return !sentLog.sent().empty(); }, 10s));
    std::this_thread::sleep_for(600ms);  // several more waits: nothing is sent again
    retry.stop();

    const auto sent = sentLog.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, number);
    EXPECT_THAT(sent[0].second, StartsWith(service.base() + "uploads/"));
    // Marked as the menu marks it: sent with its address, the last pending one clears the flag.
    EXPECT_EQ(entry(profile_keys::kIsPending, number), "false");
    EXPECT_EQ(entry(profile_keys::kCompletionURL, number), sent[0].second);
    EXPECT_EQ(ProfileStore::current().read(profile_keys::kCheckPendingUpload), "no");
    const auto state = service.state();
    // The new upload is the element at index before, since the service had before uploads when the
    // test started.
    ASSERT_EQ(state["uploads"].Size(), before + 1);
    EXPECT_EQ(std::string(state["uploads"][before]["completion_form_url"].GetString()), sent[0].second);
}

// Each case refuses the first send in a different way; first and longest waits are both 50 ms, so
// in the 500 ms that follow about ten more tries would have come if a refused record were tried
// again.
TEST_F(PendingRetryTest, ARefusedUploadIsTriedOnceAndLeftPending) {
    struct Case {
        const char* name;
        std::function<void(long number)> refuse;
    };
    const std::vector<Case> cases = {
        {"the service refuses it",
         [&](long) { service.addFault(std::string("refuse,") + kUploadPath + ",count=1"); }},
        {"its stored document is gone",
         [](long number) {
             // Empties the stored document in the slot the record uses, so there is nothing to
             // send.
             ProfileStore::current().write(
                 numberedKey(profile_keys::kXmlFormSend, UploadHistory::slotOfRecord(number)), "");
         }},
    };
    for (const Case& c : cases) {
        SetUp();
        const long number = keepPendingUpload();
        const unsigned before = service.uploadCount();
        c.refuse(number);
        PendingRetry retry(sentLog.callback(), 50ms, 50ms);
        retry.start();
        ASSERT_TRUE(waitFor([&] { return logged(refusedLine(number)) > 0; }, 10s)) << c.name;
        // Had it been tried again, the second try (fault used up) would have gone through.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(logged(refusedLine(number)), 1) << c.name;
        EXPECT_EQ(service.uploadCount(), before) << c.name;
        EXPECT_TRUE(UploadHistory::isPending(number)) << c.name;
        EXPECT_TRUE(sentLog.sent().empty()) << c.name;
        // No refuse fault is left: in the first case the single refusal was used by the one try,
        // and the second case never added one.
        EXPECT_EQ(httpRequest("GET", service.base() + "_faults").body.find("refuse"), std::string::npos)
            << c.name;
    }
}

// The waiting scenario holds the job open; current_dive reaching 1 confirms it is under way before
// the retry starts.
TEST_F(PendingRetryTest, NoTryWhileAJobRuns) {
    const long number = keepPendingUpload();
    const unsigned before = service.uploadCount();
    useScenario(kWaitingScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitFor([&] { return agent.uploadDivesStatus().current_dive >= 1; }, 8s));

    PendingRetry retry(sentLog.callback(), 50ms, 50ms);
    retry.start();
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(agent.isUploadDivesRuning());
    EXPECT_TRUE(UploadHistory::isPending(number));
    EXPECT_EQ(service.uploadCount(), before);

    // Once the job ends, the retry's next try sends the pending record; before+1 holds only
    // because the cancelled job added no upload of its own.
    agent.cancelUploadDives();  // a cancelled job uploads nothing
    ASSERT_TRUE(waitFor([&] { return !sentLog.sent().empty(); }, 10s));
    EXPECT_EQ(sentLog.sent().at(0).first, number);
    EXPECT_EQ(service.uploadCount(), before + 1);
}

// Runs twice, ending the retry once with stop() and once by destroying it; each must return within
// 1 s even though the retry sleeps for an hour.
TEST_F(PendingRetryTest, StopEndsALongWaitAtOnce) {
    keepPendingUpload();
    for (const bool byDestructor : {false, true}) {
        auto retry = std::make_unique<PendingRetry>(sentLog.callback(), 1h, 1h);
        retry->start();
        EXPECT_TRUE(retry->running());
        std::this_thread::sleep_for(100ms);  // now inside its wait
        const auto started = std::chrono::steady_clock::now();
        if (byDestructor) {
            retry.reset();
        } else {
            retry->stop();
            EXPECT_FALSE(retry->running());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << byDestructor;
    }
    // Nothing is sent, since neither retry gets past its first hour-long wait.
    EXPECT_TRUE(sentLog.sent().empty());
}

// The menu, the retry and `sorvane-cli pending send` may pick one record at
// once; the first request is slowed so that the second sender comes while it
// is under way.
TEST_F(PendingRetryTest, TwoSendersOfOneRecordMakeOneUpload) {
    // The first sender's upload is slowed by 1500 ms and the second starts 300 ms later, so the
    // two overlap; the second is either another call in this process or the command-line program.
    for (const bool secondIsProgram : {false, true}) {
        SetUp();
        const long number = keepPendingUpload();
        const unsigned before = service.uploadCount();
        service.addFault(std::string("slow,delay=1500,count=1,") + kUploadPath);
        // Returned when sendPending throws, a value distinct from both an HTTP status and
        // kAlreadySent, so the expectations below fail as well.
        const int kRefused = -100;
        const auto sendHere = [&] {
            try {
                const auto result = UploadHistory::sendPending(
                    number, [&](const OfflineUpload& u) { return agent.postUpload(u); });
                return result.kind == UploadHistory::SendResult::AlreadySent ? UploadHistory::kAlreadySent
                                                                             : result.status;
            } catch (const SVException& e) {
                ADD_FAILURE() << e.what();
                return kRefused;
            }
        };
        // -2 marks a sender that never set its result; the thread writes first by reference and
        // join makes it readable.
        int first = -2, second = -2;
        std::thread sender([&] { first = sendHere(); });
        std::this_thread::sleep_for(300ms);
        ProgramResult program;
        if (secondIsProgram)
            program = runProgram(SORVANE_CLI, {"pending", "send", std::to_string(number)});
        else
            second = sendHere();
        sender.join();

        EXPECT_EQ(service.uploadCount(), before + 1) << secondIsProgram;
        EXPECT_EQ(entry(profile_keys::kIsPending, number), "false");
        // Either order is accepted: if the thread got 200 the program must exit 1 with a message
        // that the record was sent or is no longer pending; otherwise the program sent it and the
        // thread saw it as already sent.
        if (secondIsProgram) {
            // Whichever came first sent it; the other found it sent.
            if (first == 200) {
                EXPECT_EQ(program.status, 1) << program.err;
                EXPECT_THAT(program.err, AnyOf(HasSubstr("sent meanwhile"), HasSubstr("is not pending")));
            } else {
                EXPECT_EQ(first, UploadHistory::kAlreadySent);
                EXPECT_EQ(program.status, 0) << program.err;
            }
        } else {
            // In-process senders yield exactly one 200 and one kAlreadySent, in either order.
            EXPECT_EQ(std::min(first, second), UploadHistory::kAlreadySent);
            EXPECT_EQ(std::max(first, second), 200);
        }
    }
}

// An upload whose answer never came may be on the service already: only the
// diver may send it again, the retry leaves it alone.
TEST_F(PendingRetryTest, PossiblyReceivedUploadIsNeverSentByItself) {
    // The dropped answer leaves the job unsure whether the service got the upload, so its record
    // is marked possibly received rather than pending.
    service.addFault(std::string("drop,") + kUploadPath + ",count=1");
    useScenario(kQuickScenario);
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(waitFor([&] { return !agent.isUploadDivesRuning(); }, 30s));
    ASSERT_TRUE(agent.isPossiblyReceived());
    const long dropped = agent.jobRecord();
    const long plain = keepPendingUpload();
    const unsigned before = service.uploadCount();

    PendingRetry retry(sentLog.callback(), 50ms, 50ms);
    retry.start();
    ASSERT_TRUE(waitFor([&] { return !sentLog.sent().empty(); }, 10s));
    std::this_thread::sleep_for(500ms);
    retry.stop();
    // Only the plainly pending record is sent; the dropped one stays possibly received after
    // several 50 ms waits.
    ASSERT_EQ(sentLog.sent().size(), 1u);
    EXPECT_EQ(sentLog.sent()[0].first, plain);
    EXPECT_EQ(service.uploadCount(), before + 1);
    EXPECT_TRUE(UploadHistory::isPossiblyReceived(dropped));
}

}  // namespace
