/*
 * Runs the development server end to end over HTTP and checks its replies together with what it
 * stored. The fixture gives each test its own temporary folder, its own options and a freshly
 * started devtest::Running, so no database or clock is shared between tests. Most tests follow the
 * client's path: sign in with the API key to get a token, then upload with that token and the
 * matching user id, then open the completion page and finish it. Time is moved either through
 * run->now or through the /_clock route, and storage() is read directly to confirm what was or was
 * not saved.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "Crypto.h"
#include "SampleDocuments.h"
#include "TestServer.h"
#include "foundation/Base64.h"

namespace {

using devtest::API_KEY;
using devtest::CLIENT_KEY;
using devtest::form;
using devtest::parseJson;

class ServiceTest : public ::testing::Test {
protected:
    // folder is declared before options, so it is already built when testOptions reads its path.
    // The one-hour session lifetime is set before SetUp starts the server; the expiry tests at
    // START+3599 and START+3600 rely on it.
    ServiceTest() : options(devtest::testOptions(folder.path())) { options.sessionLifetime = 3600; }
    // The server starts here rather than in the constructor, so the constructor's options are
    // complete before it runs.
    void SetUp() override { run = std::make_unique<devtest::Running>(options); }

    httplib::Client& client() { return *run->client; }
    std::string base() const { return run->server->baseUrl(); }

    // A sign-in whose reply must be a success; gives the reply.
    rapidjson::Document signIn(const std::string& email = "diver@example.com",
                               const std::string& password = "secret") {
        auto res = client().Post("/api/login_email",
                                 form({{"apikey", API_KEY}, {"email", email}, {"password", password}}));
        EXPECT_TRUE(res);
        // With no reply at all, the failure has already been recorded and an empty Document is
        // returned in place of a parsed body.
        if (!res) return rapidjson::Document();
        EXPECT_EQ(res->status, 200) << res->body;
        return parseJson(res->body);
    }

    // Every field of the upload form is filled in; only the API key can be changed, so refusal
    // tests can send a wrong one.
    httplib::Result upload(const std::string& token, const std::string& userId, const std::string& document,
                           const std::string& apikey = API_KEY) {
        return client().Post("/api/computerupload.json", form({{"apikey", apikey},
                                                               {"auth_token", token},
                                                               {"computer_model", "MARES EMU"},
                                                               {"logFormSend", "the log\nline 2"},
                                                               {"user_id", userId},
                                                               {"verFormSend", "SorvaneAgent v1.0.1"},
                                                               {"xmlFormSend", document}}));
    }

    devtest::TempFolder folder;
    ServerOptions options;
    std::unique_ptr<devtest::Running> run;
};

// The ASSERTs in this helper end only the helper, not the calling test, so later checks in the
// caller still run.
void expectRefusal(const httplib::Result& res, int status, const std::string& message) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    const auto reply = parseJson(res->body);
    ASSERT_TRUE(reply.IsObject()) << res->body;
    ASSERT_TRUE(reply.HasMember("success") && reply["success"].IsBool());
    EXPECT_FALSE(reply["success"].GetBool());
    ASSERT_TRUE(reply.HasMember("message") && reply["message"].IsString());
    EXPECT_EQ(reply["message"].GetString(), message);
}

TEST_F(ServiceTest, EmailSignInAnswersWithTheSession) {
    const auto reply = signIn();
    ASSERT_TRUE(reply.IsObject());
    EXPECT_TRUE(reply["success"].IsBool() && reply["success"].GetBool());
    ASSERT_TRUE(reply["token"].IsString());
    // The token is expected to be 40 characters long.
    EXPECT_EQ(std::string(reply["token"].GetString()).size(), 40u);
    ASSERT_TRUE(reply["expiration"].IsString());
    EXPECT_STREQ(reply["expiration"].GetString(), "2014-11-30T23:59:59Z");
    const auto& user = reply["user"];
    ASSERT_TRUE(user.IsObject());
    EXPECT_STREQ(user["nickname"].GetString(), "diver");
    ASSERT_TRUE(user["id"].IsUint64());
    EXPECT_EQ(user["id"].GetUint64(), 1u);
    // base() ends with a slash, so the picture path is appended without one.
    EXPECT_EQ(user["picture_large"].GetString(), base() + "api/users/1/picture.png");
}

TEST_F(ServiceTest, PasswordWithColonsAndEmailInAnyCaseSignIn) {
    // The e-mail matches the stored account despite its upper-case letters, and the colon and
    // space in the password reach the check unchanged.
    const auto reply = signIn("BUDDY@example.com", "pa:ss w0rd");
    ASSERT_TRUE(reply.IsObject());
    EXPECT_EQ(reply["user"]["id"].GetUint64(), 2u);
}

// A wrong password and an unknown address both get the same reply, so the reply does not reveal
// which e-mail addresses exist. A wrong or missing API key gets a different 401, and a form
// without a password gets a 400.
TEST_F(ServiceTest, EmailSignInRefusals) {
    const struct {
        httplib::MultipartFormDataItems fields;
        int status;
        const char* message;
    } cases[] = {
        {form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "Secret"}}), 401,
         "Wrong e-mail address or password"},
        {form({{"apikey", API_KEY}, {"email", "nobody@example.com"}, {"password", "secret"}}), 401,
         "Wrong e-mail address or password"},
        {form({{"apikey", "Rk4fCbEe4OzTm4EY"}, {"email", "diver@example.com"}, {"password", "secret"}}), 401,
         "Invalid API key"},
        {form({{"email", "diver@example.com"}, {"password", "secret"}}), 401, "Invalid API key"},
        {form({{"apikey", API_KEY}, {"email", "diver@example.com"}}), 400, "Missing field 'password'"},
    };
    for (const auto& c : cases)
        expectRefusal(client().Post("/api/login_email", c.fields), c.status, c.message);
}

TEST_F(ServiceTest, UrlEncodedFormsAreReadToo) {
    // The '@' arrives as %40 and has to be decoded for the sign-in to succeed.
    auto res =
        client().Post("/api/login_email", "apikey=" + API_KEY + "&email=diver%40example.com&password=secret",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(ServiceTest, SessionIsStoredAsADigestOnly) {
    const auto reply = signIn();
    const std::string token = reply["token"].GetString();
    // The session is looked up under the SHA-256 hex digest of the token; looking it up under the
    // raw token must find nothing.
    EXPECT_TRUE(run->server->storage().session(Crypto::sha256Hex(token)).has_value());
    EXPECT_FALSE(run->server->storage().session(token).has_value());
    // The raw database file is searched as well, so neither the token nor the password may appear
    // in it in any form.
    EXPECT_EQ(devtest::readFile(run->server->databasePath()).find(token), std::string::npos);
    EXPECT_EQ(devtest::readFile(run->server->databasePath()).find("secret"), std::string::npos);
}

TEST_F(ServiceTest, UploadIsStoredPerUserAndAnsweredWithItsCompletionPage) {
    const auto reply = signIn();
    const std::string token = reply["token"].GetString();
    auto res = upload(token, "1", samples::mares());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto answer = parseJson(res->body);
    ASSERT_TRUE(answer.IsObject());
    EXPECT_TRUE(answer["success"].IsBool() && answer["success"].GetBool());
    ASSERT_TRUE(answer["completion_form_url"].IsString());
    const std::string url = answer["completion_form_url"].GetString();
    // rfind with start position 0 only tests whether the URL starts with the prefix.
    ASSERT_EQ(url.rfind(base() + "uploads/", 0), 0u) << url;

    // Each field of the form has to appear in the stored record, and the upload is stamped with
    // the test clock's starting time.
    const auto stored = run->server->storage().uploads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].accountId, 1);
    EXPECT_EQ(stored[0].document, samples::mares());
    EXPECT_EQ(stored[0].log, "the log\nline 2");
    EXPECT_EQ(stored[0].version, "SorvaneAgent v1.0.1");
    EXPECT_EQ(stored[0].computerModel, "MARES EMU");
    EXPECT_EQ(stored[0].created, devtest::START);

    auto page = client().Get(url.substr(base().size() - 1).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("2 dives in a Mares document"), std::string::npos);
    EXPECT_NE(page->body.find("<td>29.1 m</td>"), std::string::npos);

    // Dives are numbered from 1, so with two dives in the document, 1.svg exists and 3.svg answers
    // 404.
    auto svg = client().Get((url.substr(base().size() - 1) + "/dives/1.svg").c_str());
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->status, 200);
    EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(svg->body.rfind("<svg ", 0), 0u);
    EXPECT_EQ(client().Get((url.substr(base().size() - 1) + "/dives/3.svg").c_str())->status, 404);

    // Finishing answers with a 303 redirect and marks the stored upload as finished.
    auto finish = client().Post((url.substr(base().size() - 1) + "/finish").c_str());
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 303);
    EXPECT_TRUE(run->server->storage().uploads()[0].finished);
}

TEST_F(ServiceTest, UploadKeepsTheBytesAsSent) {
    const std::string token = signIn()["token"].GetString();
    // The length is given explicitly so the embedded NUL and the bytes after it are kept; the
    // upload must store all of them, including the bytes that are not valid UTF-8.
    const std::string odd("<profile>\xFF\xFE\0 caf\xC3\xA9</profile>", 29);
    ASSERT_EQ(upload(token, "1", odd)->status, 200);
    EXPECT_EQ(run->server->storage().uploads()[0].document, odd);
}

TEST_F(ServiceTest, UploadRefusals) {
    // The refusals are checked in order: wrong API key, unknown token, a user id that does not
    // match the session, a missing field, and finally expiry.
    const std::string token = signIn()["token"].GetString();
    expectRefusal(upload(token, "1", samples::mares(), "0000000000000000"), 401, "Invalid API key");
    expectRefusal(upload("0123456789", "1", samples::mares()), 401,
                  "Your session has expired, please sign in again");
    expectRefusal(upload(token, "2", samples::mares()), 403, "The user id does not match the session");
    expectRefusal(client().Post("/api/computerupload.json",
                                form({{"apikey", API_KEY}, {"auth_token", token}, {"user_id", "1"}})),
                  400, "Missing field 'computer_model'");
    run->now = devtest::START + 3600;  // the expiry second itself
    expectRefusal(upload(token, "1", samples::mares()), 401,
                  "Your session has expired, please sign in again");
    // None of the refused uploads may have been stored.
    EXPECT_TRUE(run->server->storage().uploads().empty());
}

// The clock put forward at run time ends a session as time does; a session
// begun after it runs from the advanced time. Bad advances are refused.
TEST_F(ServiceTest, ClockPutForwardEndsSessions) {
    const std::string token = signIn()["token"].GetString();
    // /_clock answers with the total advance so far, not with the amount just added.
    auto advanced = client().Post("/_clock", form({{"advance", "3599"}}));
    ASSERT_TRUE(advanced);
    EXPECT_EQ(advanced->body, "{\"advance\":3599}");
    ASSERT_EQ(upload(token, "1", samples::mares())->status, 200);
    // 3599 plus 1 brings the total to 3600, the session's lifetime, so the token from before the
    // advance is now refused.
    ASSERT_EQ(client().Post("/_clock", form({{"advance", "1"}}))->body, "{\"advance\":3600}");
    expectRefusal(upload(token, "1", samples::mares()), 401, "Your session has expired, please sign in again");
    // A session started after the advance runs from the advanced time, so its upload is taken.
    const std::string later = signIn()["token"].GetString();
    EXPECT_EQ(upload(later, "1", samples::mares())->status, 200);
    // A negative value, a word and an empty value are each refused, and so is a form without the
    // field.
    for (const char* bad : {"-1", "soon", ""}) {
        SCOPED_TRACE(bad);
        expectRefusal(client().Post("/_clock", form({{"advance", bad}})), 400,
                      "Field 'advance' must be a number of seconds");
    }
    expectRefusal(client().Post("/_clock", form({{"other", "1"}})), 400, "Field 'advance' must be a number of seconds");
}

TEST_F(ServiceTest, UploadJustBeforeExpiryIsTaken) {
    const std::string token = signIn()["token"].GetString();
    // One second before expiry the session is still valid; together with the 3600 case this puts
    // the cut exactly at the lifetime.
    run->now = devtest::START + 3599;
    EXPECT_EQ(upload(token, "1", samples::suunto())->status, 200);
}

TEST_F(ServiceTest, VersionNamesTheCurrentAgentAndItsDownload) {
    auto res = client().Get("/api/version/agent_win32");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto reply = parseJson(res->body);
    EXPECT_STREQ(reply["version"].GetString(), "20141029");
    EXPECT_EQ(reply["url"].GetString(), base() + "downloads/agent_win32");
    EXPECT_EQ(client().Get("/downloads/agent_win32")->status, 200);
    // A version request with an empty agent name matches no route.
    EXPECT_EQ(client().Get("/api/version/")->status, 404);
}

// Unknown paths under /api/ get the JSON refusal shape, while other unknown paths get an HTML
// page.
TEST_F(ServiceTest, UnknownApiPathsAnswerJson) {
    auto res = client().Get("/api/nothing");
    ASSERT_TRUE(res);
    expectRefusal(res, 404, "Not found");
    auto page = client().Get("/nothing");
    EXPECT_EQ(page->status, 404);
    EXPECT_NE(page->body.find("<h1>Not found</h1>"), std::string::npos);
}

// Chunks and their checksums, and pixel data of the announced size.
TEST_F(ServiceTest, PictureIsAValidPng) {
    auto res = client().Get("/api/users/1/picture.png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    const std::string& png = res->body;
    ASSERT_GT(png.size(), 8u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes at the given offset as a big-endian unsigned number, the byte order PNG
    // uses for lengths and sizes.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    std::size_t at = 8;
    std::string idat, types;
    std::uint32_t width = 0, height = 0;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is 12 bytes
    // around the data. For IHDR with length 13, the next chunk starts 25 bytes further on.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = be32(at);
        // This check comes before any substr, so a length running past the end of the body fails
        // here instead of producing wrong slices.
        ASSERT_LE(at + 12 + length, png.size());
        const std::string type = png.substr(at + 4, 4);
        // The CRC covers the type and the data but not the length, so the slice starts at the type
        // and runs 4 + length bytes.
        const std::string typed = png.substr(at + 4, 4 + length);
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())),
                  be32(at + 8 + length))
            << type;
        if (type == "IHDR") {
            // IHDR data begins at at + 8, with the width first and the height in the next four
            // bytes.
            width = be32(at + 8);
            height = be32(at + 12);
        }
        // The data of every IDAT chunk is joined in order, because together they form a single
        // zlib stream.
        if (type == "IDAT") idat += png.substr(at + 8, length);
        types += type + " ";
        at += 12 + length;
    }
    EXPECT_EQ(types, "IHDR IDAT IEND ");
    // After the loop the walk must end exactly at the end of the body, with no trailing bytes.
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 100u);
    // The expected image size assumes 3 bytes per pixel plus one filter byte at the start of each
    // row: (100*3+1)*100 = 30100 bytes.
    std::string pixels((width * 3 + 1) * height, '\0');
    uLongf size = static_cast<uLongf>(pixels.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &size,
                         reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
              Z_OK);
    // Decompression has to fill the buffer exactly; a shorter result means the image data does not
    // match the announced size.
    EXPECT_EQ(size, pixels.size());

    EXPECT_NE(client().Get("/api/users/2/picture.png")->body, png);  // each diver has a picture of his own
    // An id with no account gets the JSON refusal, not an image.
    expectRefusal(client().Get("/api/users/99/picture.png"), 404, "No such user");
}

TEST_F(ServiceTest, TicketIsStoredWithItsDecodedAttachment) {
    // The log includes non-ASCII bytes, so the test also shows the attachment coming back byte for
    // byte.
    const std::string log = "20141029 101500 GMT - INFO     - x @ 1 - line\n\xE2\x80\x99 done\n";
    const std::string data =
        base64_encode(reinterpret_cast<const unsigned char*>(log.data()), static_cast<unsigned>(log.size()));
    // The client key is sent in the query string, not in the form.
    auto res = client().Post(("/api/v1/tickets.json?client=" + CLIENT_KEY).c_str(),
                             form({{"email", "diver@example.com"},
                                   {"ticket[attachments][][content_type]", "text/plain"},
                                   {"ticket[attachments][][data]", data},
                                   {"ticket[attachments][][name]", "log.txt"},
                                   {"ticket[message]", "It stopped.\n User_id = 1"},
                                   {"ticket[subject]", "Download fails"}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(parseJson(res->body)["ticket"]["id"].GetInt64(), 1);

    const auto tickets = run->server->storage().tickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].email, "diver@example.com");
    EXPECT_EQ(tickets[0].subject, "Download fails");
    EXPECT_EQ(tickets[0].message, "It stopped.\n User_id = 1");
    ASSERT_EQ(tickets[0].attachments.size(), 1u);
    EXPECT_EQ(tickets[0].attachments[0].name, "log.txt");
    EXPECT_EQ(tickets[0].attachments[0].contentType, "text/plain");
    // The stored attachment is the decoded data, not the Base64 text that was sent.
    EXPECT_EQ(tickets[0].attachments[0].data, log);

    auto shown = client().Get("/tickets/1/attachments/1");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body, log);
    // The attachment is served back as it was sent, with its content type and a UTF-8 charset
    // added.
    EXPECT_EQ(shown->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServiceTest, TicketRefusals) {
    // Builds a valid ticket form with the given attachment data; the subject is appended only on
    // request, so one case can leave it out.
    const auto fields = [](const std::string& data, bool withSubject) {
        auto f = form({{"email", "diver@example.com"},
                       {"ticket[attachments][][content_type]", "text/plain"},
                       {"ticket[attachments][][data]", data},
                       {"ticket[attachments][][name]", "log.txt"},
                       {"ticket[message]", "0123456789"}});
        if (withSubject) f.push_back({"ticket[subject]", "s", "", ""});
        return f;
    };
    const struct {
        std::string path;
        httplib::MultipartFormDataItems form;
        int status;
        const char* message;
    } cases[] = {
        {"/api/v1/tickets.json?client=Pe9hWq2LmZt6YbKr3NcVsX", fields("aGk=", true), 401,
         "Invalid client key"},
        {"/api/v1/tickets.json", fields("aGk=", true), 401, "Invalid client key"},
        {"/api/v1/tickets.json?client=" + CLIENT_KEY, fields("aGk=", false), 422,
         "Missing field 'ticket[subject]'"},
        {"/api/v1/tickets.json?client=" + CLIENT_KEY, fields("aGk", true), 422, "is not Base64"},
        {"/api/v1/tickets.json?client=" + CLIENT_KEY, fields("aG=k", true), 422, "is not Base64"},
        {"/api/v1/tickets.json?client=" + CLIENT_KEY, fields("a*k=", true), 422, "is not Base64"},
    };
    for (const auto& c : cases) {
        auto res = client().Post(c.path.c_str(), c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path;
        // The message is matched as a substring, so it may be surrounded by other text in the
        // body.
        EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    }
    // None of the refused tickets may have been stored.
    EXPECT_TRUE(run->server->storage().tickets().empty());
}

TEST_F(ServiceTest, IndexListsAccountsUploadsAndTickets) {
    const std::string token = signIn()["token"].GetString();
    ASSERT_EQ(upload(token, "1", samples::suunto())->status, 200);
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The second account, the uploaded computer model and the empty ticket list all show on the
    // index page.
    EXPECT_NE(page->body.find("buddy@example.com"), std::string::npos);
    EXPECT_NE(page->body.find("MARES EMU"), std::string::npos);
    EXPECT_NE(page->body.find("No tickets yet."), std::string::npos);
    EXPECT_NE(page->body.find(base() + "api/"), std::string::npos);
    // The page may show the API base URL but never the API key or a session token.
    EXPECT_EQ(page->body.find(API_KEY), std::string::npos);
    EXPECT_EQ(page->body.find(token), std::string::npos);
}

TEST_F(ServiceTest, StateLetsHarnessesCheckWhatArrived) {
    const std::string token = signIn()["token"].GetString();
    ASSERT_EQ(upload(token, "1", samples::libdivecomputer())->status, 200);
    // /_state.json shows accounts and uploads as stored, so an outside harness can check what
    // arrived.
    const auto state = parseJson(client().Get("/_state.json")->body);
    ASSERT_TRUE(state.IsObject());
    ASSERT_EQ(state["accounts"].Size(), 2u);
    // The Facebook id is given as a string, not as a number.
    EXPECT_STREQ(state["accounts"][0]["facebook_id"].GetString(), "100000000000001");
    ASSERT_EQ(state["uploads"].Size(), 1u);
    // The libdivecomputer document comes back unchanged, even though it is written as a hand-made
    // literal.
    EXPECT_EQ(state["uploads"][0]["document"].GetString(), samples::libdivecomputer());
    EXPECT_STREQ(state["uploads"][0]["version"].GetString(), "SorvaneAgent v1.0.1");
}

TEST(ServicePersistence, AccountsAndUploadsSurviveARestart) {
    devtest::TempFolder folder;
    auto options = devtest::testOptions(folder.path());
    std::string url;
    {
        devtest::Running first(options);
        auto res = first.client->Post(
            "/api/login_email",
            form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "secret"}}));
        const std::string token = parseJson(res->body)["token"].GetString();
        res = first.client->Post("/api/computerupload.json", form({{"apikey", API_KEY},
                                                                   {"auth_token", token},
                                                                   {"computer_model", "SUUNTO"},
                                                                   {"logFormSend", ""},
                                                                   {"user_id", "1"},
                                                                   {"verFormSend", "v"},
                                                                   {"xmlFormSend", samples::suunto()}}));
        url = parseJson(res->body)["completion_form_url"].GetString();
    }
    // On restart the accounts from the options are applied to the stored ones: the count stays at
    // two and id 1 keeps its upload, but its password becomes the new one.
    options.accounts = {{"diver@example.com", "changed"}};
    devtest::Running second(options);
    EXPECT_EQ(second.server->storage().accounts().size(), 2u);
    // Only the path of the old URL is kept, because the host part belongs to the first server.
    EXPECT_EQ(second.client->Get(url.substr(url.find("/uploads/")).c_str())->status, 200);
    auto res = second.client->Post(
        "/api/login_email",
        form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "secret"}}));
    EXPECT_EQ(res->status, 401);  // the command line set a new password
    res = second.client->Post(
        "/api/login_email",
        form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "changed"}}));
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parseJson(res->body)["user"]["id"].GetUint64(), 1u);
}

TEST(ServiceSetup, RefusesANonLoopbackAddressUnlessAllowed) {
    devtest::TempFolder folder;
    auto options = devtest::testOptions(folder.path());
    // Binding to every interface throws unless allowNonLoopback is set; even then the base URL is
    // given as 127.0.0.1.
    options.host = "0.0.0.0";
    EXPECT_THROW(DevServer{options}, std::runtime_error);
    options.allowNonLoopback = true;
    DevServer server(options);
    server.start();
    EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST(ServiceSetup, TakenPortIsAnErrorNotASharedPort) {
    devtest::TempFolder folder;
    devtest::Running first(devtest::testOptions(folder.path()));
    auto options = devtest::testOptions(folder.path());
    // The second server gets its own database file, so the only thing the two servers share is the
    // port.
    options.databasePath = folder.path() + "/other.sqlite";
    options.port = first.server->port();
    DevServer second(options);
    // Construction succeeds, and the clash only shows when start binds the port.
    EXPECT_THROW(second.start(), std::runtime_error);
}

TEST(ServiceSetup, DefaultDatabaseLivesInATemporaryFolderRemovedAtTheEnd) {
    // No databasePath is set, so the server has to create its database itself.
    ServerOptions options;
    options.port = 0;
    options.quiet = true;
    options.passwordIterations = 1000;
    options.accounts = {{"diver@example.com", "secret"}};
    std::string path;
    {
        DevServer server(options);
        path = server.databasePath();
        EXPECT_NE(path.find("sorvane-devserver-"), std::string::npos);
        // The database file exists as soon as the server has been constructed.
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    // Once the server is destroyed, both the database file and the folder that held it are gone.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(path.substr(0, path.rfind('/')).c_str(), F_OK), 0);
}

}  // namespace
