/*
 * Tests the client's upload calls against a local HTTP server that signs in any user and answers
 * the upload path with `uploadReply`, or with an empty reply while `offline` is set. Each test
 * builds a ServerAPI from the fixture's settings and usually signs in first. It then calls
 * computerupload, PendingUploadToServer or postUpload through UploadHistory, and checks three
 * things: the multipart parts the server recorded, what was thrown, and the numbered keys and
 * history records left in the profile store. Together the tests pin down which answers throw and
 * which keep the upload in an offline slot. They also fix when the kept record is marked possibly
 * received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestServer.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

using ::testing::ElementsAre;
using namespace profile_keys;

namespace {

// Sign-in answer for every login; its token and user id are what later uploads must carry as
// auth_token ("tok-9") and user_id ("42").
const char kSignIn[] =
    R"({"success":true,"token":"tok-9","expiration":"2030-01-01T00:00:00Z","user":{"nickname":"Ann","id":42,"picture_large":"http://127.0.0.1:1/p.png"}})";

// A service that signs in anybody, and answers uploads with `uploadReply`
// (or not at all while `offline`).
class UploadTest : public ::testing::Test {
protected:
    UploadTest()
        : server([this](const RawRequest& r) -> RawReply {
              // The handler runs on each request, so changing `offline` or `uploadReply` between
              // calls changes the next answer.
              if (r.path() == "/api/login_email") return jsonReply(kSignIn);
              if (r.path() == "/api/computerupload.json") {
                  // An empty reply while offline is what the tests treat as a connection that
                  // closes after the request went out, so the upload is kept as possibly received.
                  if (offline) return std::string();
                  return uploadReply;
              }
              // Any other path gets a 404.
              return httpReply(404, "");
          }) {
        // The base address ends in "api/", so the client's calls land on the two paths the handler
        // matches.
        settings.apiUrl = server.url() + "api/";
        settings.apiKey = "Rk5hNiJc1AtRe4Wo";
        // A short low-speed limit keeps the never-answering case in the late-answer test from
        // waiting long.
        settings.lowSpeedTime = 1;
    }

    void signIn(ServerAPI& api) { api.login_email("ann@example.com", "pw"); }

    // Filters the server's recorded requests down to uploads and keeps their arrival order; the
    // last test relies on that order.
    std::vector<RawRequest> uploads() const {
        std::vector<RawRequest> found;
        for (const auto& r : server.requests())
            if (r.path() == "/api/computerupload.json") found.push_back(r);
        return found;
    }

    TempHome home;
    RawHttpServer server;
    Settings settings;
    bool offline = false;
    std::string uploadReply =
        jsonReply(R"({"success":true,"completion_form_url":"http://sorvane.test/finish/1"})");
};

// The seven parts come out in name order, so indices 0 to 6 below follow apikey, auth_token,
// computer_model, logFormSend, user_id, verFormSend, xmlFormSend.
TEST_F(UploadTest, UploadSendsTheSevenFieldsAndReturnsTheCompletionAddress) {
    ServerAPI api(settings);
    signIn(api);
    EXPECT_EQ(api.computerupload("LDC Suunto Vyper", "<dives>\n</dives>", "log line 1\nlog line 2\n"),
              "http://sorvane.test/finish/1");
    // An answered upload does not mark the client as disconnected.
    EXPECT_FALSE(api.is_disconnected());

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto parts = parseMultipart(sent[0]);
    EXPECT_THAT(partNames(parts), ElementsAre("apikey", "auth_token", "computer_model", "logFormSend",
                                              "user_id", "verFormSend", "xmlFormSend"));
    EXPECT_EQ(parts[0].value, "Rk5hNiJc1AtRe4Wo");
    EXPECT_EQ(parts[1].value, "tok-9");
    EXPECT_EQ(parts[2].value, "LDC Suunto Vyper");
    EXPECT_EQ(parts[3].value, "log line 1\nlog line 2\n");
    EXPECT_EQ(parts[4].value, "42");
    // The client fills in the version itself; it is not an argument of computerupload.
    EXPECT_EQ(parts[5].value, "SorvaneAgent v1.0.1");
    EXPECT_EQ(parts[6].value, "<dives>\n</dives>");
    // A successful upload leaves the offline counter unwritten.
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "");
}

TEST_F(UploadTest, ReplyChecksFailWithTheirMessages) {
    struct Case {
        std::string reply;
        std::string message;
    };
    // Covers a non-Bool success, bodies that are not JSON at all, a refusal without a message, a
    // message passed through word for word (format specifiers included), and a missing or
    // non-string address.
    const std::vector<Case> cases = {
        {jsonReply(R"({"success":"true","completion_form_url":"u"})"),
         "computerupload responce: field 'success' of type Bool is expected"},
        {httpReply(500, "<html><body>Internal Server Error</body></html>"),
         "computerupload responce: field 'success' of type Bool is expected"},
        {httpReply(404, ""), "computerupload responce: field 'success' of type Bool is expected"},
        {jsonReply(R"({"success":false})"),
         "computerupload responce: field 'message' of type String is expected"},
        {jsonReply(R"({"success":false,"message":"Session expired"})"), "Session expired"},
        {jsonReply(R"({"success":false,"message":"%s%n"})"), "%s%n"},
        {jsonReply(R"({"success":true})"),
         "computerupload responce: field 'completion_form_url' of type String is expected"},
        {jsonReply(R"({"success":true,"completion_form_url":7})"),
         "computerupload responce: field 'completion_form_url' of type String is expected"},
    };
    ServerAPI api(settings);
    signIn(api);
    for (const auto& c : cases) {
        uploadReply = c.reply;
        try {
            // Only the reply matters here, so the stored values passed in are arbitrary.
            api.PendingUploadToServer("42", "t", "k", "<dives/>", "log", "v", "MARES");
            ADD_FAILURE() << "no exception for " << c.reply;
        } catch (const SVException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.reply;
        }
        // On this path a failed check throws without marking the client disconnected.
        EXPECT_FALSE(api.is_disconnected());
    }
    // Neither the offline counter nor the completion address is written by any failing case.
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "");
    EXPECT_EQ(ProfileStore::current().read(kCompletionFormUrl), "");
}

// Only an answer that says no is a refusal. An answer that cannot be read may
// come after the service stored the upload: kept, possibly received; a 503
// says the service took nothing: kept as for no reply.
TEST_F(UploadTest, OnlyAnAnswerThatSaysNoRefusesAJobsUpload) {
    struct Case {
        std::string reply;
        const char* refusal;  // the job's error; nullptr: kept as pending
        bool possiblyReceived;
        const char* problem;  // why it was kept
    };
    // Unreadable 200 bodies and 500/502 are kept as possibly received. A 503 is kept as plainly
    // pending. A 404 or 403 is a refusal even with a success body, and a body that says success
    // false gives its message.
    const std::vector<Case> cases = {
        {jsonReply(R"({"success":"true","completion_form_url":"u"})"), nullptr, true,
         "Sorvane's answer could not be read (HTTP 200)"},
        {jsonReply(R"({"success":true,"completion_form_url":"http://sorv)"), nullptr, true,
         "Sorvane's answer could not be read (HTTP 200)"},
        {jsonReply(R"({"success":true})"), nullptr, true, "Sorvane's answer could not be read (HTTP 200)"},
        {jsonReply(R"({"success":true,"completion_form_url":7})"), nullptr, true,
         "Sorvane's answer could not be read (HTTP 200)"},
        {httpReply(500, "<html><body>Internal Server Error</body></html>"), nullptr, true,
         "Sorvane failed (HTTP 500)"},
        {httpReply(502, ""), nullptr, true, "Sorvane failed (HTTP 502)"},
        {httpReply(503, "<html>down for maintenance</html>"), nullptr, false,
         "Sorvane is unavailable (HTTP 503)"},
        {httpReply(404, ""),
         "Sorvane refused the upload (HTTP 404): nothing was kept, the dives stay on the computer", false,
         nullptr},
        {httpReply(403, R"({"success":true,"completion_form_url":"u"})"),
         "Sorvane refused the upload (HTTP 403): nothing was kept, the dives stay on the computer", false,
         nullptr},
        {httpReply(422, R"({"success":false,"message":"Session expired"})"), "Session expired", false,
         nullptr},
        {jsonReply(R"({"success":false})"),
         "computerupload responce: field 'message' of type String is expected", false, nullptr},
        {jsonReply(R"({"success":false,"message":"%s%n"})"), "%s%n", false, nullptr},
    };
    ServerAPI api(settings);
    signIn(api);
    int kept = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        uploadReply = c.reply;
        Logger::clear();
        try {
            // A kept upload returns an empty address instead of throwing; a refusal throws and
            // lands in the catch block.
            EXPECT_EQ(api.computerupload("MARES", "<dives/>", "log"), "");
            EXPECT_EQ(c.refusal, nullptr);
            // Seven cases are kept; this count must match the pending records checked after the
            // loop.
            ++kept;
            EXPECT_TRUE(api.is_disconnected());
            EXPECT_EQ(api.is_possibly_received(), c.possiblyReceived);
            EXPECT_EQ(api.answer_problem(), c.problem);
            EXPECT_TRUE(UploadHistory::isPending(api.last_record()));
            EXPECT_EQ(UploadHistory::isPossiblyReceived(api.last_record()), c.possiblyReceived);
        } catch (const SVException& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.refusal);
            EXPECT_FALSE(api.is_disconnected());
            // A refusal makes no history record, which last_record reports as -1.
            EXPECT_EQ(api.last_record(), -1);
        }
    }
    EXPECT_EQ(UploadHistory::pendingRecords(100).size(), static_cast<std::size_t>(kept));
    // The checks' own lines stay in the log.
    uploadReply = jsonReply("not json");
    Logger::clear();
    api.computerupload("MARES", "<dives/>", "log");
    EXPECT_NE(Logger::toString().find("computerupload responce: field 'success' of type Bool is expected"),
              std::string::npos);
}

// The connection closes after the request went out: the service may have
// stored it, so it is kept all the same, marked as possibly received.
TEST_F(UploadTest, UnansweredUploadIsKeptInSlotZeroWithItsRecordAsPossiblyReceived) {
    ServerAPI api(settings);
    signIn(api);
    offline = true;
    EXPECT_EQ(api.computerupload("SUUNTO", "<dives>d</dives>", "the log"), "");
    EXPECT_TRUE(api.is_disconnected());
    EXPECT_TRUE(api.is_possibly_received());
    // Slot 0 holds each field under its name with the suffix 0, plus the signed-in email.
    EXPECT_EQ(ProfileStore::current().read("user_id0"), "42");
    EXPECT_EQ(ProfileStore::current().read("apikey0"), "Rk5hNiJc1AtRe4Wo");
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend0"), "<dives>d</dives>");
    EXPECT_EQ(ProfileStore::current().read("logFormSend0"), "the log");
    EXPECT_EQ(ProfileStore::current().read("verFormSend0"), "SorvaneAgent v1.0.1");
    EXPECT_EQ(ProfileStore::current().read("computer_model0"), "SUUNTO");
    EXPECT_EQ(ProfileStore::current().read("user_email0"), "ann@example.com");
    // The token goes through the secure store: readSecure returns it, while a plain read of the
    // same key must not.
    EXPECT_EQ(ProfileStore::current().readSecure("auth_token0"), "tok-9");
    EXPECT_NE(ProfileStore::current().read("auth_token0"), "tok-9");
    // The counter holds the highest slot used, so the first kept upload writes "0".
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "0");
    // Its record, made in the same write.
    EXPECT_EQ(api.last_record(), 0);
    EXPECT_EQ(ProfileStore::current().read("isPending0"), "true");
    EXPECT_EQ(ProfileStore::current().read("offlineSlot0"), "0");
    EXPECT_TRUE(UploadHistory::isPossiblyReceived(0));

    // Once the server answers again, the next upload gets record 1, marked not pending and holding
    // its completion address.
    offline = false;
    EXPECT_EQ(api.computerupload("SUUNTO", "<dives/>", "log"), "http://sorvane.test/finish/1");
    EXPECT_FALSE(api.is_disconnected());
    EXPECT_FALSE(api.is_possibly_received());
    EXPECT_EQ(api.last_record(), 1);
    EXPECT_EQ(ProfileStore::current().read("isPending1"), "false");
    EXPECT_EQ(ProfileStore::current().read("completionURL1"), "http://sorvane.test/finish/1");
}

// Taken without an address: a failed job, neither a sent record nor a pending one.
TEST_F(UploadTest, UploadTakenWithoutAnAddressFailsAndRecordsNothing) {
    ServerAPI api(settings);
    signIn(api);
    uploadReply = jsonReply(R"({"success":true,"completion_form_url":""})");
    bool marked = false;
    try {
        api.computerupload("SUUNTO", "<dives/>", "log",
                           [&](ProfileStore::Edit& edit) { edit.write("mark", "moved"), marked = true; });
        ADD_FAILURE() << "no failure";
    } catch (const SVException& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Sorvane took the dives but gave no address"));
    }
    // The callback ran and its write stayed, while no record and neither counter was written.
    EXPECT_TRUE(marked);
    EXPECT_EQ(ProfileStore::current().read("mark"), "moved");
    EXPECT_FALSE(api.is_disconnected());
    EXPECT_EQ(api.last_record(), -1);
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumber), "");
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "");
}

TEST_F(UploadTest, NothingListeningKeepsTheUploadAsPending) {
    ServerAPI signedIn(settings);
    signIn(signedIn);
    // `signedIn` has stored the session in the profile; `api` restores that session but points at
    // a port where nothing listens.
    Settings gone = settings;
    gone.apiUrl = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/api/";
    ServerAPI api(gone);
    api.restore_login();
    EXPECT_EQ(api.computerupload("SUUNTO", "<dives/>", "log"), "");
    EXPECT_TRUE(api.is_disconnected());
    // Nothing went out: plainly pending.
    EXPECT_FALSE(api.is_possibly_received());
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend0"), "<dives/>");
    EXPECT_TRUE(UploadHistory::isPending(api.last_record()));
    EXPECT_FALSE(UploadHistory::isPossiblyReceived(api.last_record()));
}

TEST_F(UploadTest, UploadWhoseAnswerComesTooLateIsKeptAsPossiblyReceived) {
    // Replaces the fixture handler: a std::nullopt reply leaves the upload request unanswered
    // until the client gives up.
    server.setHandler([](const RawRequest& r) -> RawReply {
        if (r.path() == "/api/login_email") return jsonReply(kSignIn);
        return std::nullopt;  // takes the upload and never answers
    });
    ServerAPI api(settings);
    signIn(api);
    EXPECT_EQ(api.computerupload("SUUNTO", "<dives/>", "log"), "");
    EXPECT_TRUE(api.is_disconnected());
    EXPECT_TRUE(api.is_possibly_received());
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "0");
    EXPECT_TRUE(UploadHistory::isPossiblyReceived(api.last_record()));
}

TEST_F(UploadTest, SlotFollowsAHandSetMaximumNumberOffline) {
    ServerAPI api(settings);
    signIn(api);
    offline = true;
    // A counter set by hand to 4 makes the next slot 5, one past the counter.
    ProfileStore::current().write(kMaximumNumberOffline, "4");
    api.computerupload("MARES", "<dives>five</dives>", "log");
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend5"), "<dives>five</dives>");
    EXPECT_EQ(UploadHistory::slotOfRecord(api.last_record()), 5);
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "5");
}

TEST_F(UploadTest, PendingUploadSendsTheStoredValuesAsTheyAre) {
    ServerAPI api(settings);
    uploadReply = httpReply(200, R"({"success":true,"completion_form_url":"http://sorvane.test/finish/9"})");
    // The arguments run user id, token, key, document, log, version, model, and a successful send
    // returns the HTTP status (200 here).
    EXPECT_EQ(api.PendingUploadToServer("7", "old-token", "OldKey0000000000", "<d/>", "old log",
                                        "SorvaneAgent v0.9", "SUUNTO EMU"),
              200);
    // The returned address is stored under kCompletionFormUrl.
    EXPECT_EQ(ProfileStore::current().read(kCompletionFormUrl), "http://sorvane.test/finish/9");
    const auto parts = parseMultipart(uploads().at(0));
    EXPECT_EQ(parts[0].value, "OldKey0000000000");
    EXPECT_EQ(parts[1].value, "old-token");
    EXPECT_EQ(parts[2].value, "SUUNTO EMU");
    EXPECT_EQ(parts[3].value, "old log");
    EXPECT_EQ(parts[4].value, "7");
    EXPECT_EQ(parts[5].value, "SorvaneAgent v0.9");
    EXPECT_EQ(parts[6].value, "<d/>");
}

TEST_F(UploadTest, PendingUploadWithoutReplyReturnsZeroAndWritesNothing) {
    ProfileStore::current().write(kLoginEmail, "a@b.c");
    // The whole profile file is read before the call so the test can show that an unanswered
    // pending send leaves it byte for byte unchanged.
    const std::string before = readWholeFile(home.profile());
    offline = true;
    ServerAPI api(settings);
    // No reply gives status 0, and this path does not mark the client disconnected.
    EXPECT_EQ(api.PendingUploadToServer("7", "t", "k", "<d/>", "log", "v", "m"), 0);
    EXPECT_EQ(readWholeFile(home.profile()), before);
    EXPECT_FALSE(api.is_disconnected());
}

// Three uploads made while nothing listens, each recorded by the upload
// itself, then each sent from its own record: every stored document reaches
// the service once, none is lost.
TEST_F(UploadTest, ThreeOfflineUploadsKeepThreeSlotsAndEachRecordSendsItsOwn) {
    ServerAPI api(settings);
    signIn(api);
    Settings gone = settings;
    gone.apiUrl = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/api/";
    // `away` shares the stored session but nothing listens at its address, so each upload is kept
    // as plainly pending.
    ServerAPI away(gone);
    away.restore_login();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(away.computerupload("SUUNTO", "<dives>" + std::to_string(i) + "</dives>",
                                      "log " + std::to_string(i)),
                  "");
        EXPECT_EQ(away.last_record(), i);
        EXPECT_FALSE(away.is_possibly_received());
    }
    // Three kept uploads fill slots 0, 1 and 2, leaving the counter at "2".
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "2");
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ProfileStore::current().read("xmlFormSend" + std::to_string(k)),
                  "<dives>" + std::to_string(k) + "</dives>");
        EXPECT_EQ(UploadHistory::slotOfRecord(k), k);
    }

    int n = 0;
    uploadReply = jsonReply(R"({"success":true,"completion_form_url":"http://sorvane.test/finish/A"})");
    const auto send = [&api](const OfflineUpload& u) { return api.postUpload(u); };
    // The menu lists the newest first; send the middle one, then the rest.
    auto pending = UploadHistory::pendingRecords();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].number, 2);
    // postUpload goes through `api`, whose server is reachable, so each send is answered.
    EXPECT_EQ(UploadHistory::sendPending(pending[1].number, send).status, 200);
    for (const auto& record : UploadHistory::pendingRecords()) {
        ++n;
        EXPECT_EQ(UploadHistory::sendPending(record.number, send).kind, UploadHistory::SendResult::Sent);
    }
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(UploadHistory::pendingRecords().empty());
    // Once no record is pending, the pending-upload check flag is written as "no".
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "no");

    std::vector<std::string> documents;
    for (const auto& r : uploads()) {
        const auto parts = parseMultipart(r);
        // Only parts carrying the restored session's token and user id are counted as this test's
        // documents.
        if (parts.at(1).value == "tok-9" && parts.at(4).value == "42") documents.push_back(parts.at(6).value);
    }
    // The arrival order 1, 2, 0 proves each record sent its own slot's document, exactly once.
    EXPECT_THAT(documents, ElementsAre("<dives>1</dives>", "<dives>2</dives>", "<dives>0</dives>"));
    // Every record now holds the one address the server answered with.
    for (const auto& record : UploadHistory::lastRecords())
        EXPECT_EQ(record.completionURL, "http://sorvane.test/finish/A");
}

}  // namespace
