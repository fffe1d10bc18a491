// The tray's side of the automatic retry: the notice it shows, on the window
// thread, for an upload that was kept while the service was down and sent by
// itself once it was back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/thread.h>

#include <ctime>
#include <thread>

#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "cli_job/JobHarness.h"
#include "ui/PendingRetryNotice.h"
#include "ui_support/AgentService.h"
#include "ui_support/UiTest.h"
#include "support/TestPaths.h"

namespace {

using namespace ui_test;
using job_harness::DevService;
using ::testing::StartsWith;

struct Notice {
    std::string title, text, address;
    bool onWindowThread = false;
};

class PendingRetryNoticeTest : public UiTest {
protected:
    std::vector<Notice> notices;
    PendingRetryNotice::Notifier notifier = [this](const std::string& title, const std::string& text,
                                                   const std::string& address) {
        notices.push_back({title, text, address, wxThread::IsMain()});
    };

    static void setRetryEnvironment(const char* pending) {
        setenv("SORVANE_RETRY_PENDING", pending, 1);
        setenv("SORVANE_RETRY_FIRST_DELAY", "1", 1);
        setenv("SORVANE_RETRY_MAX_DELAY", "1", 1);
    }
    void TearDown() override {
        unsetenv("SORVANE_RETRY_PENDING");
        unsetenv("SORVANE_RETRY_FIRST_DELAY");
        unsetenv("SORVANE_RETRY_MAX_DELAY");
        UiTest::TearDown();
    }
};

TEST_F(PendingRetryNoticeTest, ANoticeFromTheRetryThreadIsShownOnTheWindowThread) {
    PendingRetryNotice notice(notifier);
    std::thread retryThread([&] { notice.sent(4, "http://sorvane.test/uploads/4"); });
    retryThread.join();
    ASSERT_TRUE(pumpUntil([&] { return !notices.empty(); }, 5s));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "SorvaneAgent");
    EXPECT_EQ(notices[0].text, "A pending upload was sent. Finish it at: http://sorvane.test/uploads/4");
    EXPECT_EQ(notices[0].address, "http://sorvane.test/uploads/4") << "what its Open action opens";
    EXPECT_TRUE(notices[0].onWindowThread);
}

// Turned off by the settings, an upload kept while the service was down stays
// pending with the service back, however long the tray runs; turned on, it
// is sent and announced.
TEST_F(PendingRetryNoticeTest, AnUploadKeptOfflineIsSentAndAnnouncedUnlessTurnedOff) {
    DevService service(SORVANE_DEVSERVER);
    pointAgentAt(service);
    SorvaneAgent& agent = SorvaneAgent::instance();
    ASSERT_TRUE(agent.login_email(DevService::kEmail, DevService::kPassword));
    service.goOffline();
    agent.startUploadDives("MARES EMU", "");
    ASSERT_TRUE(pumpUntil([&] { return !agent.isUploadDivesRuning(); }, 60s));
    ASSERT_TRUE(agent.ischeckDisconnect()) << agent.getErrors();
    const long number = agent.jobRecord();
    ASSERT_TRUE(UploadHistory::isPending(number));
    service.comeBack();

    setRetryEnvironment("false");
    {
        PendingRetryNotice off(notifier);
        EXPECT_FALSE(off.enabled());
        off.start();
        pumpFor(3s);  // three times the first delay
        off.stop();
    }
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(UploadHistory::isPending(number));
    EXPECT_EQ(service.uploadCount(), 0u);

    setRetryEnvironment("true");
    PendingRetryNotice notice(notifier);
    notice.start();
    ASSERT_TRUE(pumpUntil([&] { return !notices.empty(); }, 20s));
    notice.stop();
    EXPECT_FALSE(UploadHistory::isPending(number));
    EXPECT_THAT(notices.at(0).text,
                StartsWith("A pending upload was sent. Finish it at: " + service.base() + "uploads/"));
    EXPECT_EQ(service.uploadCount(), 1u);
}

}  // namespace
