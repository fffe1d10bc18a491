// End to end against the local development service (tools/devserver).
#ifdef SORVANE_DEVSERVER

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "TestServer.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "agent/SupportTicket.h"
#include "agent/UploadHistory.h"
#include "cli_job/JobHarness.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "support/TestPaths.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// The account the development service knows; each sign-in with it is expected to give back the
// user name "ann".
const char kEmail[] = "ann@example.com";
const char kPassword[] = "Reef-Pass-4711";

// One run of sorvane-devserver on a free loopback port (it can go offline and
// come back), with the agent's settings for it.
class DevService : public job_harness::DevService {
public:
    explicit DevService(std::vector<std::string> extra = {})
        : job_harness::DevService(SORVANE_DEVSERVER, std::move(extra)) {}

    // The API, graph and ticket addresses all point at the one service, and apiUrl appends "api/"
    // to base(), so base() ends in a slash, as the "uploads/" and "downloads/" checks below also
    // assume.
    Settings settings() const {
        Settings s;
        s.apiUrl = base() + "api/";
        s.graphUrl = base();
        s.ticketUrl = base();
        s.lowSpeedTime = 5;
        return s;
    }
};

class DevserverTest : public ::testing::Test {
protected:
    // Clearing the log before each test means the secret checks on Logger::toString() see only
    // this test's lines.
    void SetUp() override { Logger::clear(); }
    // The profile and cookie files that the secret checks read come from home.profile() and
    // home.cookies().
    TempHome home;
};

TEST_F(DevserverTest, SignInAndUploadLeaveNoSecretInTheClear) {
    DevService service;
    ServerAPI api(service.settings());
    // Capture starts before sign-in so that stderr from both the login and the upload is searched;
    // finish() ends it before the checks run.
    StderrCapture capture;
    api.login_email(kEmail, kPassword);
    EXPECT_EQ(api.user(), "ann");
    EXPECT_FALSE(api.is_login_expired());
    EXPECT_FALSE(api.user_picture().empty());
    const std::string document = "<dives><dive number=\"1\"></dive></dives>";
    // The log passed with the upload is the log as it stands after sign-in, so a secret written
    // there by login would also reach the service.
    const std::string url = api.computerupload("SUUNTO EMU", document, Logger::toString());
    const std::string errors = capture.finish();
    EXPECT_THAT(url, StartsWith(service.base() + "uploads/"));
    EXPECT_FALSE(api.is_disconnected());

    const auto state = service.state();
    ASSERT_EQ(state["uploads"].Size(), 1u);
    EXPECT_EQ(std::string(state["uploads"][0]["document"].GetString()), document);
    EXPECT_EQ(std::string(state["uploads"][0]["version"].GetString()), "SorvaneAgent v1.0.1");
    EXPECT_EQ(std::string(state["uploads"][0]["computer_model"].GetString()), "SUUNTO EMU");

    rapidjson::Document saved;
    // The session is read through readSecure; the loop below checks that its token does not also
    // turn up in the plain profile file, the cookie file, the log or stderr.
    saved.Parse(ProfileStore::current().readSecure(profile_keys::kUserInfo).c_str());
    ASSERT_TRUE(saved.IsObject() && saved.HasMember("token"));
    const std::string token = saved["token"].GetString();
    // An empty token would make every Not(HasSubstr(...)) fail, and a very short one could match
    // by chance, so the length is checked first.
    ASSERT_GE(token.size(), 16u);
    for (const std::string& secret : {std::string(kPassword), token}) {
        EXPECT_THAT(Logger::toString(), Not(HasSubstr(secret)));
        EXPECT_THAT(errors, Not(HasSubstr(secret)));
        EXPECT_THAT(readWholeFile(home.profile()), Not(HasSubstr(secret)));
        EXPECT_THAT(readWholeFile(home.cookies()), Not(HasSubstr(secret)));
    }

    // The next start finds the session again.
    ProfileStore::current().load();
    // After the profile is reloaded from disk, a fresh ServerAPI restores the session from what
    // was saved, with no password, and must reach the same user id.
    ServerAPI restarted(service.settings());
    restarted.restore_login();
    EXPECT_EQ(restarted.user(), "ann");
    EXPECT_EQ(restarted.user_id(), api.user_id());
}

TEST_F(DevserverTest, RefusedSignInShowsTheServiceMessage) {
    DevService service;
    ServerAPI api(service.settings());
    try {
        api.login_email(kEmail, "wrong");
        FAIL() << "signed in with a wrong password";
    } catch (const SVException& e) {
        // The text is the service's own refusal message, passed through SVException unchanged.
        EXPECT_STREQ(e.what(), "Wrong e-mail address or password");
    }
    Settings badKey = service.settings();
    // With an API key the service does not accept, sign-in throws even with the right e-mail
    // address and password.
    badKey.apiKey = "AAAAAAAAAAAAAAAA";
    ServerAPI other(badKey);
    EXPECT_THROW(other.login_email(kEmail, kPassword), SVException);
}

TEST_F(DevserverTest, FacebookTokenGivesTheIdAndSignsIn) {
    DevService service;
    ServerAPI api(service.settings());
    // The dialog's "Allow" as the embedded browser would post it.
    const std::string redirect = service.base() + "connect/login_success.html";
    // The consent form goes straight to the service's OAuth dialog; the answer's headers carry the
    // redirect address with the token in its fragment.
    api.shttp_post(service.base() + "dialog/oauth", {{"client_id", "123456789012345"},
                                                     {"redirect_uri", redirect},
                                                     {"response_type", "token"},
                                                     {"account", "1"},
                                                     {"decision", "allow"}});
    const std::string headers = api.response_headers();
    const std::size_t at = headers.find("#access_token=");
    ASSERT_NE(at, std::string::npos) << headers;
    // The token runs from just after "#access_token=" (14 characters) up to the next '&'. For
    // example, "#access_token=XYZ&expires_in=60" gives start at+14 and length 3. With no '&', find
    // returns npos and substr takes the rest of the headers.
    const std::string token = headers.substr(at + 14, headers.find('&', at) - at - 14);

    const std::string id = api.get_id_from_token(token);
    EXPECT_FALSE(id.empty());
    // A token the service does not know gives an empty id rather than an exception.
    EXPECT_EQ(api.get_id_from_token("EAABnot-a-token"), "");
    api.login_fb(id, token);
    EXPECT_EQ(api.user(), "ann");
}

TEST_F(DevserverTest, UploadsWhileTheServiceIsDownAreKeptAndSentLaterFromTheirRecords) {
    DevService service;
    ServerAPI api(service.settings());
    api.login_email(kEmail, kPassword);
    service.goOffline();
    for (const char* document : {"<dives>first</dives>", "<dives>second</dives>"}) {
        EXPECT_EQ(api.computerupload("MARES EMU", document, "log"), "");
        // While the service is offline each upload returns an empty URL and counts as disconnected
        // but not possibly received, since nothing reached the service.
        EXPECT_TRUE(api.is_disconnected());
        EXPECT_FALSE(api.is_possibly_received());
    }
    service.comeBack();
    // The service holds nothing from the offline attempts; both documents exist only in the
    // profile.
    EXPECT_EQ(service.state()["uploads"].Size(), 0u);

    const auto send = [&api](const OfflineUpload& u) { return api.postUpload(u); };
    // Each call sends one kept upload through the callback. The order in which the service stores
    // them is not checked, hence UnorderedElementsAre below.
    EXPECT_EQ(UploadHistory::sendPending(0, send).status, 200);
    EXPECT_EQ(UploadHistory::sendPending(1, send).status, 200);
    // Once the second upload is sent, its completion link is written to slot 1, and
    // checkPendingUpload returns to "no" because nothing is left to send.
    EXPECT_THAT(ProfileStore::current().read("completionURL1"), StartsWith(service.base() + "uploads/"));
    EXPECT_EQ(ProfileStore::current().read(profile_keys::kCheckPendingUpload), "no");
    const auto state = service.state();
    std::vector<std::string> documents;
    for (const auto& upload : state["uploads"].GetArray())
        documents.push_back(upload["document"].GetString());
    EXPECT_THAT(documents, UnorderedElementsAre("<dives>first</dives>", "<dives>second</dives>"));
}

// A profile of an agent that kept its pending upload in slot 0, with neither
// "maximumNumberOffline" nor record-to-slot links: a new offline upload takes
// another slot, and each record sends its own upload.
TEST_F(DevserverTest, OlderProfileKeepsItsPendingUploadNextToANewOne) {
    DevService service;
    ServerAPI api(service.settings());
    api.login_email(kEmail, kPassword);
    // The newline, the escaped ampersand and the non-ASCII bytes show that the older slot's
    // document goes out byte for byte.
    const std::string older = "<dives>\n <dive number=\"1\">older &amp; \xc3\xba</dive>\n</dives>\n";
    const std::map<std::string, std::string> slot0 = {{"user_id0", api.user_id()},
                                                      {"apikey0", service.settings().apiKey},
                                                      {"xmlFormSend0", older},
                                                      {"logFormSend0", "older log"},
                                                      {"verFormSend0", "SorvaneAgent v1.0.1"},
                                                      {"computer_model0", "SUUNTO EMU"},
                                                      {"maximumNumber", "0"},
                                                      {"completionURL0", ""},
                                                      {"isPending0", "true"},
                                                      {"checkPendingUpload", "yes"}};
    for (const auto& [name, value] : slot0) ProfileStore::current().write(name, value);
    rapidjson::Document session;
    session.Parse(ProfileStore::current().readSecure("user_info").c_str());
    ASSERT_TRUE(session.IsObject() && session.HasMember("token"));
    // The older layout keeps slot 0's token under auth_token0, so the current session's token is
    // copied there.
    ProfileStore::current().writeSecure("auth_token0", session["token"].GetString());

    service.goOffline();
    EXPECT_EQ(api.computerupload("MARES EMU", "<dives>newer</dives>", "log"), "");
    service.comeBack();
    ASSERT_TRUE(api.is_disconnected());
    // The new upload takes slot 1 and record 1 points at it, leaving slot 0's document untouched,
    // as the next check confirms.
    EXPECT_EQ(api.offline_slot(), 1);
    EXPECT_EQ(api.last_record(), 1);
    EXPECT_EQ(UploadHistory::slotOfRecord(1), 1);
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend0"), older);

    const auto send = [&api](const OfflineUpload& u) { return api.postUpload(u); };
    EXPECT_EQ(UploadHistory::sendPending(0, send).status, 200);
    EXPECT_EQ(UploadHistory::sendPending(1, send).status, 200);
    const auto state = service.state();
    // Uploads are keyed by computer model because each model identifies which slot the upload was
    // sent from.
    std::map<std::string, std::string> documents;  // by computer
    for (const auto& upload : state["uploads"].GetArray())
        documents[upload["computer_model"].GetString()] = upload["document"].GetString();
    EXPECT_EQ(documents, (std::map<std::string, std::string>{{"SUUNTO EMU", older},
                                                             {"MARES EMU", "<dives>newer</dives>"}}));
}

// A fault that leaves the answer unreadable keeps the upload as possibly
// received, with what the service said; a redirect goes through.
TEST_F(DevserverTest, FaultsOfTheServiceKeepTheUploadWithWhatTheServiceSaid) {
    struct Case {
        const char* fault;
        const char* problem;  // nullptr: the upload goes through
        unsigned stored;      // uploads the service holds afterwards
    };
    // Errors and unreadable answers store nothing, except "cut", where the service keeps the
    // upload although the answer is unreadable. That is why a failed answer is kept as possibly
    // received. A redirect is followed, and the upload is stored.
    const Case cases[] = {
        {"500,path=/api/computerupload.json,count=1", "Sorvane failed (HTTP 500)", 0},
        {"badjson,path=/api/computerupload.json,count=1", "Sorvane's answer could not be read (HTTP 200)", 0},
        {"wrongtype,path=/api/computerupload.json,count=1", "Sorvane's answer could not be read (HTTP 200)",
         0},
        {"cut,path=/api/computerupload.json,count=1", "Sorvane's answer could not be read (HTTP 200)", 1},
        {"redirect,path=/api/computerupload.json,count=1", nullptr, 1},
    };
    for (const auto& c : cases) {
        // Each case starts its own service, and the trace labels any failure with the fault spec
        // that caused it.
        SCOPED_TRACE(c.fault);
        DevService service({"--fault", c.fault});
        ServerAPI api(service.settings());
        api.login_email(kEmail, kPassword);
        const std::string url = api.computerupload("SUUNTO", "<dives/>", "log");
        if (c.problem) {
            EXPECT_EQ(url, "");
            EXPECT_TRUE(api.is_disconnected());
            EXPECT_TRUE(api.is_possibly_received());
            EXPECT_EQ(api.answer_problem(), c.problem);
        } else {
            EXPECT_THAT(url, StartsWith(service.base() + "uploads/"));
            EXPECT_FALSE(api.is_disconnected());
        }
        EXPECT_EQ(service.state()["uploads"].Size(), c.stored);
    }
}

TEST_F(DevserverTest, UpdateCheckCurrentNewAndFailed) {
    {
        DevService service;
        ServerAPI api(service.settings());
        // A service that announces no newer agent gives an empty string.
        EXPECT_EQ(api.check_update(), "");
    }
    {
        // When the service announces a different agent version, check_update returns the download
        // link instead.
        DevService service({"--agent-version", "20150601"});
        ServerAPI api(service.settings());
        EXPECT_EQ(api.check_update(), service.base() + "downloads/agent_win32");
    }
    // For the update check, an answer that is unreadable, failed or dropped throws SVException,
    // whereas upload faults are kept for sending later.
    for (const char* fault :
         {"wrongtype,path=/api/version", "500,path=/api/version", "drop,path=/api/version"}) {
        DevService service({"--fault", fault});
        ServerAPI api(service.settings());
        EXPECT_THROW(api.check_update(), SVException) << fault;
    }
}

TEST_F(DevserverTest, TicketArrivesWithTheLogIntact) {
    DevService service;
    ServerAPI api(service.settings());
    // The printf-style specifiers and non-ASCII letters check that the log reaches the ticket
    // without being formatted or re-encoded.
    Logger::append(std::string("a plain line with %s%n and Ünïcödé"));
    const std::string log = Logger::toString();
    EXPECT_EQ(
        api.send_log(makeTicketForm(kEmail, "Cannot download", "The download stops at once.", "7", log)),
        200);
    const auto state = service.state();
    ASSERT_EQ(state["tickets"].Size(), 1u);
    const auto& ticket = state["tickets"][0];
    // The ticket form appends " User_id = " followed by the fourth argument to the message.
    EXPECT_EQ(std::string(ticket["message"].GetString()), "The download stops at once.\n User_id = 7");
    EXPECT_EQ(std::string(ticket["attachments"][0]["name"].GetString()), "log.txt");
    // Building the string with its length compares every byte of the attachment, including any
    // embedded NUL.
    EXPECT_EQ(std::string(ticket["attachments"][0]["data"].GetString(),
                          ticket["attachments"][0]["data"].GetStringLength()),
              log);

    Settings wrongKey = service.settings();
    wrongKey.ticketClientKey = "AAAAAAAAAAAAAAAAAAAAAA";
    ServerAPI other(wrongKey);
    // A wrong ticket client key comes back as status 401 instead of being thrown.
    EXPECT_EQ(other.send_log(makeTicketForm(kEmail, "s", "0123456789", "", "log")), 401);
}

}  // namespace

#endif  // SORVANE_DEVSERVER
