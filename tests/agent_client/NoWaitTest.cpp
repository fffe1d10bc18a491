// What the window thread asks while another thread's request is under way:
// the session queries of the same client, the saved-login check, and a send
// that finds the send lock taken answer at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "TestServer.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "platform/FileLock.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Far longer than any query needs, far shorter than the held request.
constexpr auto kAtOnce = 5s;

// A request the server holds until the test lets it go.
class Gate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return open_; });
    }
    bool entered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

std::time_t november2014() {
    return 1414800000;  // 2014-11-01 00:00:00 UTC
}

OfflineUpload anUpload() {
    return {"42", "tok-secret-77", "Rk8wNpLm2XcYt5Hd", "<dives/>", "log", "SorvaneAgent v1.0.1", "SUUNTO"};
}

// The saved-login queries read the session under a lock of their own: a
// request of the same client (here a post the service holds) does not hold them up.
TEST(NoWait, SessionQueriesAnswerWhileARequestOfTheSameClientIsUnderWay) {
    TempHome home;
    Gate gate;
    std::string pictureUrl;
    RawHttpServer server([&](const RawRequest& r) -> RawReply {
        if (r.path() == "/pictures/diver.png") return httpReply(200, "png", "Content-Type: image/png\r\n");
        if (r.path() == "/api/computerupload.json") {
            gate.hold();
            return jsonReply(R"({"success":true,"completion_form_url":"http://sorvane.test/done"})");
        }
        return jsonReply(R"({"success":true,"token":"tok-secret-77","expiration":"2014-11-30T23:59:59Z",)"
                         R"("user":{"nickname":"Ann Diver","id":42,"picture_large":")" +
                         pictureUrl + "\"}}");
    });
    pictureUrl = server.url() + "pictures/diver.png";
    Settings settings;
    settings.apiUrl = server.url() + "api/";
    settings.apiKey = "Rk8wNpLm2XcYt5Hd";
    settings.lowSpeedTime = 60;
    ServerAPI api(settings);
    api.set_clock(november2014);
    api.login_email("ann@example.com", "secret");
    ASSERT_EQ(api.user(), "Ann Diver");

    PostResult posted;
    std::thread request([&] { posted = api.postUpload(anUpload()); });
    const bool held = gate.entered(10s);
    struct Answers {
        std::string user, userId;
        boost::posix_time::ptime expires;
        bool expired = true;
    };
    auto answers = std::async(std::launch::async, [&] {
        return Answers{api.user(), api.user_id(), api.login_expiration(), api.is_login_expired()};
    });
    const bool answered = answers.wait_for(kAtOnce) == std::future_status::ready;
    gate.open();
    request.join();
    ASSERT_TRUE(held) << "the post did not reach the server";
    ASSERT_TRUE(answered) << "the session queries waited for the request";
    const Answers a = answers.get();
    EXPECT_EQ(a.user, "Ann Diver");
    EXPECT_EQ(a.userId, "42");
    EXPECT_EQ(boost::posix_time::to_simple_string(a.expires), "2014-Nov-30 23:59:59");
    EXPECT_FALSE(a.expired);
    EXPECT_EQ(posted.status, 200);
}

// The tray menu's check of the saved login: the profile alone, no request,
// and the same verdict restore_login comes to.
TEST(NoWait, SavedLoginIsCheckedWithoutAnyRequest) {
    TempHome home;
    RawHttpServer server([](const RawRequest&) -> RawReply { return httpReply(200, "png"); });
    const std::string picture = server.url() + "p.png";
    const auto saved = [&](const std::string& user, const std::string& expiration) {
        return R"({"token":"tok","user":")" + user + R"(","user_id":"42","user_picture_url":")" + picture +
               R"(","expiration":")" + expiration + "\"}";
    };
    struct Case {
        const char* name;
        std::string profile;  // the saved login; "-" for none at all
        bool expected;
    };
    const Case cases[] = {
        {"none", "-", false},
        {"signed out", "{}", false},
        {"a whole session", saved("Ann Diver", "2030-01-01T00:00:00Z"), true},
        {"an ended session", saved("Ann Diver", "2014-01-01T00:00:00Z"), true},
        {"no user name", saved("", "2030-01-01T00:00:00Z"), false},
        {"an unreadable expiry", saved("Ann Diver", "soon"), false},
        {"no picture address",
         R"({"token":"t","user":"A","user_id":"1","expiration":"2030-01-01T00:00:00Z"})", false},
        {"not JSON", "token=t", false},
    };
    for (const Case& c : cases) {
        if (c.profile != "-") ProfileStore::current().writeSecure(profile_keys::kUserInfo, c.profile);
        const std::size_t requests = server.requests().size();
        EXPECT_EQ(SorvaneAgent::hasSavedLogin(), c.expected) << c.name;
        EXPECT_EQ(server.requests().size(), requests) << c.name;
        // restore_login agrees (it fetches the picture).
        ServerAPI api{Settings{}};
        bool restored = false;
        try {
            api.restore_login();
            restored = !api.user().empty();
        } catch (const std::exception&) {
        }
        EXPECT_EQ(restored, c.expected) << c.name;
    }
}

// A lock that is not to wait gives up at once while another holder has it,
// in this process or another, and says it is busy rather than broken.
TEST(NoWait, FileLockTryGivesUpWhileAnotherHoldsIt) {
    TempHome home;
    const std::string path = home.root() + "/send.lock";
    {
        platform::FileLock held(path);
        ASSERT_TRUE(held.locked());
        const platform::FileLock tried(path, false);
        EXPECT_FALSE(tried.locked());
        EXPECT_TRUE(tried.busy());
        EXPECT_THAT(tried.problem(), HasSubstr(path));
    }
    {
        const platform::FileLock tried(path, false);
        EXPECT_TRUE(tried.locked());
        EXPECT_FALSE(tried.busy());
        EXPECT_EQ(tried.problem(), "");
    }

    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        const int fd = open(path.c_str(), O_RDWR);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
        const char byte = locked ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        char ignored;
        (void)!read(done[0], &ignored, 1);  // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    {
        const platform::FileLock tried(path, false);
        EXPECT_FALSE(tried.locked());
        EXPECT_TRUE(tried.busy());
    }
    close(done[1]);
    close(ready[0]);
    waitpid(child, nullptr, 0);

    // A lock file that cannot be used is a problem, not a busy lock.
    const platform::FileLock folder(home.root(), false);
    EXPECT_FALSE(folder.locked());
    EXPECT_FALSE(folder.busy());
    EXPECT_THAT(folder.problem(), HasSubstr("it is a folder"));
}

// A send that is not to wait finds another sender holding the send lock:
// SendUnderWay at once, no request, the record as it was. A send that waits
// goes on once the lock is free.
TEST(NoWait, SendThatMustNotWaitIsRefusedWhileAnotherSendHoldsTheLock) {
    TempHome home;
    const long number = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(anUpload()));
    std::atomic<int> posts{0};
    const UploadHistory::Sender send = [&](const OfflineUpload&) {
        ++posts;
        return PostResult{PostResult::Answered, 200,
                          R"({"success":true,"completion_form_url":"http://sorvane.test/done"})"};
    };
    auto other = std::make_unique<platform::FileLock>(UploadHistory::sendLockFile());
    ASSERT_TRUE(other->locked());

    auto refused = std::async(std::launch::async, [&] {
        try {
            UploadHistory::sendPending(number, send, false, false);
            return std::string("sent");
        } catch (const UploadHistory::SendUnderWay& e) {
            return std::string("under way: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("refused: ") + e.what();
        }
    });
    const bool atOnce = refused.wait_for(kAtOnce) == std::future_status::ready;
    if (!atOnce) other.reset();  // let it end, so that the test fails instead of hanging
    ASSERT_TRUE(atOnce) << "the send waited for the lock";
    EXPECT_EQ(refused.get(),
              "under way: Pending upload " + std::to_string(number) + " not sent: another send is under way");
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(UploadHistory::isPending(number));
    EXPECT_EQ(ProfileStore::current().read(profile_keys::numberedKey(profile_keys::kSendState, number)), "");

    auto waiting =
        std::async(std::launch::async, [&] { return UploadHistory::sendPending(number, send).kind; });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a waiting send did not wait";
    EXPECT_EQ(posts, 0);
    other.reset();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), UploadHistory::SendResult::Sent);
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(UploadHistory::isPending(number));
}

}  // namespace
