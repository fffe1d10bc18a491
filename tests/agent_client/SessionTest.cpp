/*
 * Drives ServerAPI's sign-in, saved-session restore and token lookup against a local RawHttpServer
 * whose answers each test scripts through the fixture's loginReply and graphReply fields. Each
 * test builds a ServerAPI from the fixture's settings, calls login_email, login_fb, restore_login
 * or get_id_from_token, then checks the requests the server recorded, the user fields the client
 * holds, the secure profile entry and the log. The expiry tests install testClock with set_clock
 * and move g_now, so expiry is judged at a chosen second rather than at the real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "TestServer.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Seventeen bytes with embedded zero bytes: passing the length keeps them, where the plain
// C-string constructor would stop at the first zero, so the picture comparisons prove the download
// is kept as binary data.
const std::string kPicture("\x89PNG\r\n\x1a\n\0\0picture", 17);

// The time the client sees once set_clock(testClock) is installed; each expiry check assigns it
// first, so the verdict depends only on the chosen second.
std::time_t g_now = 0;
std::time_t testClock() {
    return g_now;
}

// Reads the calendar fields as UTC: timegm ignores the local time zone, so the result lines up
// with the reply's Z-suffixed expiration whatever TZ the test runs under. The month is taken
// 1-based and shifted to tm's 0-based field.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// The dive-log service's sign-in, picture and Graph calls, with a reply that
// each test sets.
class SessionTest : public ::testing::Test {
protected:
    // The picture path answers with an image content type and /graph/me answers with graphReply as
    // JSON; every other path, sign-in included, gets loginReply sent exactly as written, so a test
    // can script a whole raw reply, even an empty one. The lambda reads the fields when a request
    // arrives, so changing them between calls changes the next answer.
    SessionTest()
        : server([this](const RawRequest& r) -> RawReply {
              if (r.path() == "/pictures/diver.png")
                  return httpReply(200, kPicture, "Content-Type: image/png\r\n");
              if (r.path() == "/graph/me") return jsonReply(graphReply);
              return loginReply;
          }) {
        // Both addresses point at the local server; the short lowSpeedTime keeps a stalled
        // transfer from holding a test up, and clearing the log leaves only this test's lines for
        // the log checks.
        settings.apiUrl = server.url() + "api/";
        settings.graphUrl = server.url() + "graph/";
        settings.apiKey = "Rk5hNiJc1AtRe4Wo";
        settings.lowSpeedTime = 5;
        Logger::clear();
    }

    // Builds a successful sign-in body whose user object takes userPart exactly as given, so tests
    // can swap in other id forms, and whose picture address points back at this server, so the
    // sign-in downloads kPicture.
    std::string successReply(const std::string& userPart = R"("id":42)",
                             const std::string& expiration = "2014-11-30T23:59:59Z") const {
        return R"({"success":true,"token":"tok-secret-77","expiration":")" + expiration +
               R"(","user":{"nickname":"Ann Diver",)" + userPart + R"(,"picture_large":")" + server.url() +
               R"(pictures/diver.png"}})";
    }

    // Declared first, so the temporary home is built before the server and settings and, members
    // being destroyed in reverse order, removed after them.
    TempHome home;
    RawHttpServer server;
    Settings settings;
    std::string loginReply;
    std::string graphReply = R"({"id":"100004711"})";
};

TEST_F(SessionTest, EmailSignInSendsItsFormAndTakesTheSession) {
    loginReply = jsonReply(successReply());
    ServerAPI api(settings);
    api.login_email("ann@example.com", "pa ss&word");

    // Sign-in makes exactly two requests, in this order: the form post, then the picture download.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/login_email");
    const auto parts = parseMultipart(requests[0]);
    // The parts arrive in this order with these values; the password's space and ampersand come
    // through unchanged inside their multipart part.
    EXPECT_THAT(partNames(parts), ElementsAre("apikey", "email", "password"));
    EXPECT_EQ(parts[0].value, "Rk5hNiJc1AtRe4Wo");
    EXPECT_EQ(parts[1].value, "ann@example.com");
    EXPECT_EQ(parts[2].value, "pa ss&word");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/pictures/diver.png");

    EXPECT_EQ(api.user(), "Ann Diver");
    EXPECT_EQ(api.user_id(), "42");
    EXPECT_EQ(std::string(api.user_picture().begin(), api.user_picture().end()), kPicture);
    // The saved entry holds token, user, id as text, picture address, expiration and e-mail in
    // this order, and no password.
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::kUserInfo),
              R"({"token":"tok-secret-77","user":"Ann Diver","user_id":"42","user_picture_url":")" +
                  server.url() +
                  R"(pictures/diver.png","expiration":"2014-11-30T23:59:59Z","email":"ann@example.com"})");
}

// A session the profile does not hold ends with the process: it is no sign-in.
TEST_F(SessionTest, SignInWhoseSessionCannotBeSavedFailsAndKeepsNobodySignedIn) {
    loginReply = jsonReply(successReply());
    // A folder where the profile's lock file belongs makes the save fail; any leftover lock file
    // is unlinked first so that mkdir can succeed.
    const std::string lock = home.profile() + ".lock";
    unlink(lock.c_str());
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    ServerAPI api(settings);
    try {
        api.login_email("ann@example.com", "pa ss&word");
        ADD_FAILURE() << "signed in without a saved session";
    } catch (const SVException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Signed in, but the session could not be saved: The profile cannot be "
                                        "changed: the lock file " + lock + " cannot be used: it is a folder"));
    }
    // The failed save leaves nobody signed in, in memory as well as in the profile.
    EXPECT_EQ(api.user(), "");
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::kUserInfo), "");
    // Removes the folder so the lock path is usable again.
    rmdir(lock.c_str());
}

TEST_F(SessionTest, FacebookSignInSendsItsForm) {
    loginReply = jsonReply(successReply());
    ServerAPI api(settings);
    api.login_fb("100004711", "EAAB+token/=");
    // at(0) throws if nothing was recorded, failing the test instead of reading past the end.
    const auto parts = parseMultipart(server.requests().at(0));
    EXPECT_EQ(server.requests()[0].target, "/api/login_fb");
    EXPECT_THAT(partNames(parts), ElementsAre("apikey", "fbid", "fbtoken"));
    EXPECT_EQ(parts[1].value, "100004711");
    EXPECT_EQ(parts[2].value, "EAAB+token/=");
    EXPECT_EQ(api.user(), "Ann Diver");
}

TEST_F(SessionTest, ReplyChecksFailInOrderWithTheirMessages) {
    const std::string user = R"("user":{"nickname":"N","id":7,"picture_large":"http://127.0.0.1:1/p"})";
    const std::string base = R"("success":true,"token":"t","expiration":"2030-01-01T00:00:00Z")";
    struct Case {
        std::string reply;  // the whole HTTP reply
        std::string message;
    };
    // Transport failures, unreadable bodies and HTTP error statuses become the generic Sign-in
    // failed messages; a readable body with success false passes the service's own message
    // through, percent signs included, and missing or mistyped fields name the field whose check
    // failed first.
    const std::vector<Case> cases = {
        // Connection closed, no reply.
        {"",
         "Sign-in failed: Sorvane could not be reached (Empty reply from server). Try again once you are "
         "online"},
        {jsonReply("not json"),
         "Sign-in failed: Sorvane's answer could not be read (HTTP 200). Try again later"},
        {jsonReply("[true]"),
         "Sign-in failed: Sorvane's answer could not be read (HTTP 200). Try again later"},
        {jsonReply(R"({"success":"true"})"),
         "Sign-in failed: Sorvane's answer could not be read (HTTP 200). Try again later"},
        {httpReply(500, "<html><body>Internal Server Error</body></html>"),
         "Sign-in failed: Sorvane failed (HTTP 500). Try again later"},
        {httpReply(404, "<html>no such page</html>"), "Sign-in failed: Sorvane refused it (HTTP 404)"},
        {httpReply(401, R"({"success":false,"message":"Wrong password"})"), "Wrong password"},
        {jsonReply(R"({"success":false})"), "login responce: field 'message' of type String  is expected"},
        {jsonReply(R"({"success":false,"message":3})"),
         "login responce: field 'message' of type String  is expected"},
        {jsonReply(R"({"success":false,"message":"Wrong password"})"), "Wrong password"},
        {jsonReply(R"({"success":false,"message":"100%s%n%d done"})"), "100%s%n%d done"},
        {jsonReply(R"({"success":true,"expiration":"x",)" + user + "}"),
         "login responce: field 'token' of type String  is expected"},
        {jsonReply(R"({"success":true,"token":"t",)" + user + "}"),
         "login responce: field 'expiration' of type String  is expected"},
        {jsonReply("{" + base + "}"), "login responce: object 'user' is expected"},
        {jsonReply("{" + base + R"(,"user":"N"})"), "login responce: object 'user' is expected"},
        {jsonReply("{" + base + R"(,"user":{"id":7,"picture_large":"p"}})"),
         "login responce: field 'user.nickname' of type String is expected"},
        {jsonReply("{" + base + R"(,"user":{"nickname":"N","id":"7","picture_large":"p"}})"),
         "login responce: field 'user.id' of type String is expected"},
        {jsonReply("{" + base + R"(,"user":{"nickname":"N","id":-7,"picture_large":"p"}})"),
         "login responce: field 'user.id' of type String is expected"},
        {jsonReply("{" + base + R"(,"user":{"nickname":"N","id":7.5,"picture_large":"p"}})"),
         "login responce: field 'user.id' of type String is expected"},
        {jsonReply("{" + base + R"(,"user":{"nickname":"N","id":7}})"),
         "login responce: field 'user.picture' of type String is expected"},
    };
    // Each reply gets a fresh client, and the log is cleared after it is built, so the log checks
    // see only this sign-in.
    for (const auto& c : cases) {
        loginReply = c.reply;
        ServerAPI api(settings);
        Logger::clear();
        try {
            api.login_email("a@b.c", "pw");
            ADD_FAILURE() << "no exception for " << c.reply;
        } catch (const SVException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.reply;
        }
        EXPECT_EQ(api.user(), "") << c.reply;
        EXPECT_TRUE(api.is_login_expired());
        // The log keeps the check's own line.
        if (std::string(c.message).rfind("Sign-in failed", 0) == 0) {
            EXPECT_NE(Logger::toString().find("login responce: field 'success' of type Bool is expected"),
                      std::string::npos);
        }
    }
    // None of the rejected replies left a saved session behind.
    EXPECT_EQ(ProfileStore::current().read(profile_keys::kUserInfo), "");
}

// Nothing listens where the service should be.
TEST_F(SessionTest, SignInWhileTheServiceCannotBeReachedSaysSo) {
    // Nothing is expected to listen on port 1 of the loopback address; the text between the
    // brackets comes from the transport and is left unchecked.
    Settings nowhere = settings;
    nowhere.apiUrl = "http://127.0.0.1:1/api/";
    ServerAPI api(nowhere);
    try {
        api.login_email("a@b.c", "pw");
        ADD_FAILURE() << "no exception";
    } catch (const SVException& e) {
        EXPECT_THAT(std::string(e.what()),
                    ::testing::StartsWith("Sign-in failed: Sorvane could not be reached ("));
        EXPECT_THAT(std::string(e.what()), ::testing::EndsWith("). Try again once you are online"));
    }
}

// A refused second sign-in must not clear the first: user, id and saved entry are compared with
// what the first sign-in left.
TEST_F(SessionTest, RefusedSignInKeepsTheSessionThereWas) {
    loginReply = jsonReply(successReply());
    ServerAPI api(settings);
    api.login_email("ann@example.com", "pw");
    const std::string saved = ProfileStore::current().readSecure(profile_keys::kUserInfo);
    loginReply = jsonReply(R"({"success":false,"message":"Account locked"})");
    EXPECT_THROW(api.login_email("ann@example.com", "bad"), SVException);
    EXPECT_EQ(api.user(), "Ann Diver");
    EXPECT_EQ(api.user_id(), "42");
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::kUserInfo), saved);
}

// The largest unsigned 64-bit value must come back digit for digit, which a conversion through
// double would not give.
TEST_F(SessionTest, LargeNumericIdIsKeptAsDecimalText) {
    loginReply = jsonReply(successReply(R"("id":18446744073709551615)"));
    ServerAPI api(settings);
    api.login_email("a@b.c", "pw");
    EXPECT_EQ(api.user_id(), "18446744073709551615");
}

TEST_F(SessionTest, UnreadableExpirationFailsAfterTakingTheUser) {
    // Each string breaks one rule: a space for the T, a day past the month's end, hour 24, no Z, a
    // one-digit month, a trailing space, and an empty value.
    for (const std::string bad :
         {"2014-11-30 23:59:59", "2014-11-31T10:00:00Z", "2014-11-30T24:00:00Z", "2014-11-30T23:59:59",
          "2014-1-30T23:59:59Z", "2014-11-30T23:59:59Z ", ""}) {
        loginReply = jsonReply(successReply(R"("id":42)", bad));
        ServerAPI api(settings);
        try {
            api.login_email("a@b.c", "pw");
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const SVException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "login responce:: unable to parese expiration date '" + bad + "'");
        }
        // User and picture are already taken when the expiration fails, yet the client reports
        // expired, and after the loop nothing is found saved.
        EXPECT_EQ(api.user(), "Ann Diver");
        EXPECT_EQ(std::string(api.user_picture().begin(), api.user_picture().end()), kPicture);
        EXPECT_TRUE(api.is_login_expired());
    }
    EXPECT_EQ(ProfileStore::current().read(profile_keys::kUserInfo), "");
}

// One second before the expiration second the session is live; at that second it already counts as
// expired, so the check is not strictly after.
TEST_F(SessionTest, ExpiryStartsAtTheExpirationSecond) {
    loginReply = jsonReply(successReply());
    ServerAPI api(settings);
    api.set_clock(testClock);
    g_now = utc(2014, 11, 30, 23, 59, 58);
    EXPECT_TRUE(api.is_login_expired());  // nobody signed in yet
    api.login_email("a@b.c", "pw");
    EXPECT_FALSE(api.is_login_expired());
    g_now = utc(2014, 11, 30, 23, 59, 59);
    EXPECT_TRUE(api.is_login_expired());
    g_now = utc(2015, 1, 1, 0, 0, 0);
    EXPECT_TRUE(api.is_login_expired());
    // After logoff, even a clock far before the old expiration reports expired, and every user
    // field is empty.
    api.logoff();
    g_now = utc(2000, 1, 1, 0, 0, 0);
    EXPECT_TRUE(api.is_login_expired());
    EXPECT_EQ(api.user(), "");
    EXPECT_EQ(api.user_id(), "");
    EXPECT_TRUE(api.user_picture().empty());
}

// The first client saves the session and goes out of scope; load() then reads the stored profile
// before a new client restores from it. The restored session stays loaded once the clock passes
// expiry: expired does not mean signed out.
TEST_F(SessionTest, SavedSessionIsRestoredEvenWhenExpired) {
    loginReply = jsonReply(successReply());
    {
        ServerAPI api(settings);
        api.login_email("a@b.c", "pw");
    }
    ProfileStore::current().load();
    ServerAPI api(settings);
    api.set_clock(testClock);
    g_now = utc(2014, 11, 30, 23, 0, 0);
    api.restore_login();
    EXPECT_EQ(api.user(), "Ann Diver");
    EXPECT_EQ(api.user_id(), "42");
    EXPECT_EQ(std::string(api.user_picture().begin(), api.user_picture().end()), kPicture);
    EXPECT_FALSE(api.is_login_expired());
    g_now = utc(2016, 1, 1, 0, 0, 0);
    EXPECT_TRUE(api.is_login_expired());
    EXPECT_EQ(api.user(), "Ann Diver");
}

TEST_F(SessionTest, SavedSessionThatCannotBeUsedLeavesTheClientSignedOut) {
    // An empty object, text that is not JSON, an entry without expiration, and one whose user_id
    // is a number.
    const std::vector<std::string> saved = {
        "{}",
        "not json",
        R"({"token":"t","user":"u","user_id":"1","user_picture_url":"p"})",
        R"({"token":"t","user":"u","user_id":1,"user_picture_url":"p","expiration":"2030-01-01T00:00:00Z"})",
    };
    for (const auto& text : saved) {
        ProfileStore::current().writeSecure(profile_keys::kUserInfo, text);
        ServerAPI api(settings);
        EXPECT_NO_THROW(api.restore_login()) << text;
        EXPECT_EQ(api.user(), "") << text;
        EXPECT_TRUE(api.is_login_expired()) << text;
    }
    // An unusable saved entry causes no request at all, not even the picture download.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, SavedSessionOfAnotherUserIsIgnored) {
    loginReply = jsonReply(successReply());
    {
        ServerAPI api(settings);
        api.login_email("a@b.c", "pw");
    }
    // The session was saved for the first user; after the switch, restore_login finds nothing for
    // the current one.
    home.switchUser("someone-else");
    ServerAPI api(settings);
    api.restore_login();
    EXPECT_EQ(api.user(), "");
}

// Unlike the unusable entries above, which are quietly ignored, a readable entry with an
// unreadable expiration makes restore_login throw.
TEST_F(SessionTest, SavedSessionWithUnreadableExpirationThrows) {
    ProfileStore::current().writeSecure(profile_keys::kUserInfo,
                                        R"({"token":"t","user":"u","user_id":"1","user_picture_url":")" +
                                            server.url() + R"(pictures/diver.png","expiration":"soon"})");
    ServerAPI api(settings);
    try {
        api.restore_login();
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "reading saved login info: unable to parese expiration date");
    }
}

TEST_F(SessionTest, GraphIdFromTokenWithTheTokenPercentEncoded) {
    ServerAPI api(settings);
    // The ampersand, equals sign, space, hash, slash, plus and percent of the token are each
    // percent-encoded, so the token cannot add query parameters or end the address early.
    EXPECT_EQ(api.get_id_from_token("EAAB&x=1 #/+%"), "100004711");
    EXPECT_EQ(server.requests().at(0).target, "/graph/me?access_token=EAAB%26x%3D1%20%23%2F%2B%25");

    // An error object, a numeric id, an array and a body that is not JSON each give an empty id
    // instead of an exception.
    for (const std::string reply : {R"({"error":{"message":"Invalid OAuth access token.","code":190}})",
                                    R"({"id":100004711})", "[]", "garbage"}) {
        graphReply = reply;
        EXPECT_EQ(api.get_id_from_token("bad"), "") << reply;
    }
}

TEST_F(SessionTest, PasswordAndTokenStayOutOfLogProfileAndStandardError) {
    loginReply = jsonReply(successReply());
    ServerAPI api(settings);
    // Collects standard error for the whole sign-in, so a secret printed there is caught alongside
    // the log, the profile file and the cookie file.
    StderrCapture capture;
    api.login_email("ann@example.com", "hunter2-secret");
    const std::string errors = capture.finish();
    for (const std::string secret : {"hunter2-secret", "tok-secret-77"}) {
        EXPECT_THAT(Logger::toString(), Not(HasSubstr(secret)));
        EXPECT_THAT(errors, Not(HasSubstr(secret)));
        EXPECT_THAT(readWholeFile(home.profile()), Not(HasSubstr(secret)));
        EXPECT_THAT(readWholeFile(home.cookies()), Not(HasSubstr(secret)));
    }
    // The token must still be reachable through the secure entry; its absence elsewhere is not
    // just a missing save.
    EXPECT_THAT(ProfileStore::current().readSecure(profile_keys::kUserInfo), HasSubstr("tok-secret-77"));
}

}  // namespace
