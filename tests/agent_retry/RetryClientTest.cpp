// The automatic retry posts through a client of its own: while the service
// holds the retry's post, the agent's own client (the windows' way to the
// service) is free for the session queries, the update check and a sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "agent/PendingRetry.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "agent_core/AgentHarness.h"
#include "cli_job/JobHarness.h"

namespace {

using namespace agent_harness;
using namespace job_harness;
using namespace std::chrono_literals;
using ::testing::StartsWith;

AgentEnvironment* const environment =
    static_cast<AgentEnvironment*>(::testing::AddGlobalTestEnvironment(new AgentEnvironment));

TEST(RetryClient, TheAgentsClientIsFreeWhileTheRetrysPostIsHeld) {
    // The clients wait out the held post (the product's default), read when
    // the agent is first used, here.
    setenv("SORVANE_LOW_SPEED_TIME", "60", 1);
    SorvaneAgent& agent = SorvaneAgent::instance();
    ASSERT_EQ(agent.settings().lowSpeedTime, 60);
    DevService& service = *environment->service;
    ASSERT_TRUE(agent.login_email(DevService::kEmail, DevService::kPassword));
    long number = -1;
    {
        ServiceOffline offline(service);
        environment->useScenario(kQuickScenario);
        agent.startUploadDives(kStandinComputer, kAnyPort);
        ASSERT_TRUE(waitFor([&] { return !agent.isUploadDivesRuning(); }, 30s));
        ASSERT_TRUE(agent.ischeckDisconnect()) << agent.getErrors();
        number = agent.jobRecord();
    }
    ASSERT_TRUE(UploadHistory::isPending(number));
    const unsigned before = service.uploadCount();
    const std::string session = agent.getLogedUser() + "|" + agent.getLogedUserId() + "|valid";
    ASSERT_NE(agent.getLogedUser(), "");
    service.addFault("slow,delay=20000,count=1,path=/api/computerupload.json");

    std::mutex mutex;
    std::string link;
    PendingRetry retry(
        [&](long, const std::string& sent) {
            std::lock_guard<std::mutex> guard(mutex);
            link = sent;
        },
        100ms, 100ms);
    retry.start();
    ASSERT_TRUE(waitFor(
        [&] { return httpRequest("GET", service.base() + "_faults").body.find("slow") == std::string::npos; },
        10s))
        << "the retry's post did not reach the service";
    const auto held = std::chrono::steady_clock::now();

    // Each on a thread of its own, so that one that waits fails the test
    // instead of holding it up.
    auto queries = std::async(std::launch::async, [&] {
        return agent.getLogedUser() + "|" + agent.getLogedUserId() + "|" +
               (agent.isLoginExpired() ? "expired" : "valid");
    });
    ASSERT_EQ(queries.wait_for(5s), std::future_status::ready) << "the session queries waited";
    EXPECT_EQ(queries.get(), session);
    auto update = std::async(std::launch::async, [&] { return agent.check_update(); });
    ASSERT_EQ(update.wait_for(5s), std::future_status::ready) << "the update check waited";
    EXPECT_EQ(update.get(), "");
    auto signIn = std::async(std::launch::async,
                             [&] { return agent.login_email(DevService::kEmail, DevService::kPassword); });
    ASSERT_EQ(signIn.wait_for(5s), std::future_status::ready) << "the sign-in waited";
    EXPECT_TRUE(signIn.get());
    // All while the retry was still waiting for its post.
    EXPECT_LT(std::chrono::steady_clock::now() - held, 15s);
    EXPECT_EQ(ProfileStore::current().read(profile_keys::numberedKey(profile_keys::kSendState, number)),
              profile_keys::kSending);
    EXPECT_EQ(service.uploadCount(), before);

    // The held post then goes through.
    service.releaseHeld();
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> guard(mutex);
            return !link.empty();
        },
        40s));
    retry.stop();
    EXPECT_THAT(link, StartsWith(service.base() + "uploads/"));
    EXPECT_FALSE(UploadHistory::isPending(number));
    EXPECT_EQ(service.uploadCount(), before + 1);
}

}  // namespace
