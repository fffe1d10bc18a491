// The desktop's notices: the agent's icon on each, and the automatic retry's
// "Open" action for the completion address, through a notification server of
// ours and through dunst.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "agent/PendingRetry.h"
#include "support/PrivateBus.h"
#include "ui/DesktopNotice.h"
#include "ui/PendingRetryNotice.h"
#include "ui_support/DesktopPeers.h"
#include "ui_tray/TrayFixture.h"

namespace windows_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The address every action case expects to reach the browser; kText carries it too, so the body
// check also covers it.
constexpr char kAddress[] = "https://sorvane.test/import/7";
constexpr char kText[] = "A pending upload was sent. Finish it at: https://sorvane.test/import/7";

// Tests of showDesktopNotice and the retry's notice, on the TrayMenu fixture, which provides the
// pumping, the browser record and the modal record used below.
class DesktopNotices : public TrayMenu {
protected:
    // The notice the server got, once it got `n`.
    const TestNotificationServer::Notice& received(TestNotificationServer& server, std::size_t n) {
        // Waits up to 10 s for the n-th notice, counting from 1; on a timeout the failure is
        // recorded and an empty static Notice is returned, so the caller's checks fail instead of
        // indexing past the end.
        EXPECT_TRUE(pumpUntil([&] { return server.notices().size() >= n; }, 10s)) << "no notice " << n;
        static const TestNotificationServer::Notice none;
        return server.notices().size() >= n ? server.notices()[n - 1] : none;
    }
};

TEST_F(DesktopNotices, OfferOpenWhereTheServerHasActionsAndAlwaysCarryTheIcon) {
    // With an address and a server that offers actions, both "open" and "default" are labelled
    // "Open"; without server actions, or with an empty address, no action is sent. The icon name
    // and the 48-px image are expected in every case.
    struct Case {
        bool serverActions;
        const char* address;
        std::vector<std::string> actions;
    } const cases[] = {
        {true, kAddress, {"open", "Open", "default", "Open"}},
        {false, kAddress, {}},
        {true, "", {}},
    };
    for (const Case& c : cases) {
        // A new server for each case, so received(server, 1) always looks at this case's notice.
        TestNotificationServer server(c.serverActions);
        showDesktopNotice("SorvaneAgent", kText, c.address);
        const auto& notice = received(server, 1);
        const std::string what =
            std::string(c.serverActions ? "actions" : "no actions") + ", '" + c.address + "'";
        EXPECT_EQ(notice.appName, "SorvaneAgent") << what;
        EXPECT_EQ(notice.body, kText) << what;
        EXPECT_EQ(notice.actions, c.actions) << what;
        EXPECT_EQ(notice.icon, "sorvane-agent") << what;
        EXPECT_EQ(notice.imageWidth, 48) << what;
    }
}

TEST_F(DesktopNotices, OpenOpensTheAddressAndNothingElseDoes) {
    TestNotificationServer server(true);
    showDesktopNotice("SorvaneAgent", kText, kAddress);
    const guint32 id = received(server, 1).id;
    // A wrong action key, then the right key with an id that is not ours, and only then the real
    // one: exactly one address opened proves the first two did nothing.
    server.invoke(id, "something");
    server.invoke(id + 1, "open");  // not ours
    server.invoke(id, "open");
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s));
    // Gives any late effect of the stray invocations time to show up before the list is checked.
    pumpFor(200ms);
    EXPECT_THAT(openedInBrowser(), ElementsAre(kAddress));
    EXPECT_THAT(modals().records(), IsEmpty());
}

// The whole way: an upload kept while the service was down, sent by the
// retry once it is back, announced with "Open", which opens its completion
// address.
TEST_F(DesktopNotices, TheRetrysNoticeOpensTheCompletionAddress) {
    signIn();
    const long number = keepOfflineUpload(1);
    setenv("SORVANE_RETRY_PENDING", "true", 1);
    setenv("SORVANE_RETRY_FIRST_DELAY", "1", 1);
    TestNotificationServer server(true);
    auto retry = std::make_unique<PendingRetryNotice>();
    // Unset before start(), so the retry must read these settings when it is constructed; a first
    // delay of 1 keeps the wait short.
    unsetenv("SORVANE_RETRY_PENDING");
    unsetenv("SORVANE_RETRY_FIRST_DELAY");
    retry->start();
    const auto& notice = received(server, 1);
    retry.reset();
    ASSERT_FALSE(UploadHistory::isPending(number));
    // The completion address is read from the newest history record, which the retry filled in
    // when it sent the upload.
    const std::string address = UploadHistory::lastRecords(1).at(0).completionURL;
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(notice.body, PendingRetryNotice::noticeText(address));
    EXPECT_THAT(notice.actions, ElementsAre("open", "Open", "default", "Open"));
    EXPECT_EQ(notice.icon, "sorvane-agent");
    server.invoke(notice.id, "open");
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s));
    EXPECT_THAT(openedInBrowser(), ElementsAre(address));
}

// dunst, a notification server nobody here wrote, shows the notice with its
// action; the diver's "do action" (dunstctl action) opens the address.
TEST_F(DesktopNotices, DunstShowsTheNoticeAndItsActionOpensTheAddress) {
    job_harness::TempDir home;
    // dunst runs with an empty config and a home of its own, so no local settings shape what it
    // shows.
    job_harness::Child dunst("/usr/bin/dunst", {"-config", "/dev/null"},
                             {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.file("config")}});
    ASSERT_TRUE(pumpUntil([] { return sessionBus().owned("org.freedesktop.Notifications"); }, 20s))
        << job_harness::readFile(dunst.outputFile());
    showDesktopNotice("SorvaneAgent", kText, kAddress);
    const auto displayed = [] {
        const auto count = job_harness::runProgram("/usr/bin/dunstctl", {"count", "displayed"});
        // The output starting with "1" means that one notice is displayed.
        return count.out.rfind("1", 0) == 0;
    };
    ASSERT_TRUE(pumpUntil(displayed, 10s)) << "dunst does not show the notice";
    const auto acted = job_harness::runProgram("/usr/bin/dunstctl", {"action", "0"});
    EXPECT_EQ(acted.status, 0) << acted.err;
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s)) << "no action reached the agent";
    EXPECT_THAT(openedInBrowser(), ElementsAre(kAddress));
    // Stopped and waited for, so the process has ended before the test returns.
    dunst.signal(SIGTERM);
    dunst.wait();
}

}  // namespace
}  // namespace windows_test
