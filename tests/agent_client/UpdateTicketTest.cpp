/*
 * Checks the agent's update check and support-ticket calls against a local raw HTTP server. The
 * server answers every request with whatever the fixture's `reply` holds at that moment and
 * records each request. A test therefore sets `reply`, makes a call, then inspects both the return
 * value and `server.requests()`. Ticket forms are built and checked by free functions and posted
 * by `ServerAPI::send_log`. `send_log` returns the service's HTTP status, or 0 when nothing usable
 * came back or the ticket was never sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestServer.h"
#include "agent/ServerAPI.h"
#include "foundation/Logger.h"
#include "agent/SupportTicket.h"
#include "foundation/Base64.h"
#include "foundation/SVException.h"

using ::testing::ElementsAre;

namespace {

class UpdateTicketTest : public ::testing::Test {
protected:
    // The lambda reads `reply` only when a request arrives, not when the server is built. That is
    // why `reply`, though declared after `server`, is already constructed by the time it is read,
    // and why a test can change it between two calls.
    UpdateTicketTest() : server([this](const RawRequest&) -> RawReply { return reply; }) {
        settings.apiUrl = server.url() + "api/";
        // Requests land under this prefix with the ticket path appended, as the POST target
        // checked in `TicketIsPostedWithItsFieldsAndStatus` shows.
        settings.ticketUrl = server.url() + "uservoice/";
        // This key comes back as the `client` query parameter of the ticket POST.
        settings.ticketClientKey = "Pe9hWq2LmZt6YbKr3NcVsD";
        settings.lowSpeedTime = 5;
    }

    TempHome home;
    RawHttpServer server;
    Settings settings;
    RawReply reply;
};

// The version endpoint is fetched with GET. A reply carrying the same version string as the first
// one gives "", while both a later and an earlier string return the url, so any difference counts
// as an update. When the version matches, the url is not needed at all, as the last reply shows.
TEST_F(UpdateTicketTest, CurrentVersionGivesEmptyAndAnyOtherTheAddress) {
    ServerAPI api(settings);
    reply = jsonReply(R"({"version":"20141029","url":"http://sorvane.test/download"})");
    EXPECT_EQ(api.check_update(), "");
    EXPECT_EQ(server.requests().at(0).method, "GET");
    EXPECT_EQ(server.requests().at(0).target, "/api/version/agent_win32");
    reply = jsonReply(R"({"version":"20991231","url":"http://sorvane.test/download"})");
    EXPECT_EQ(api.check_update(), "http://sorvane.test/download");
    reply = jsonReply(R"({"version":"20140101","url":"http://sorvane.test/old"})");
    EXPECT_EQ(api.check_update(), "http://sorvane.test/old");
    reply = jsonReply(R"({"version":"20141029"})");
    EXPECT_EQ(api.check_update(), "");
}

// Each malformed reply must raise an SVException with exactly this text. No reply, an HTML error
// page, truncated JSON, a numeric version, and a missing, null or empty url are all covered. The
// url checks apply here because the version differs.
TEST_F(UpdateTicketTest, FailedCheckIsAFailureNeverAnAnswer) {
    struct Case {
        RawReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::string(), "check update: no reply from the service"},
        {httpReply(500, "<html>Internal Server Error</html>"),
         "check update responce: field 'version' of type String is expected"},
        {jsonReply("{\"version\":\"2014"),
         "check update responce: field 'version' of type String is expected"},
        {jsonReply(R"({"version":20141029,"url":"u"})"),
         "check update responce: field 'version' of type String is expected"},
        {jsonReply(R"({"version":"20991231"})"),
         "check update responce: field 'url' of type String is expected"},
        {jsonReply(R"({"version":"20991231","url":null})"),
         "check update responce: field 'url' of type String is expected"},
        {jsonReply(R"({"version":"20991231","url":""})"),
         "check update responce: field 'url' must not be empty"},
    };
    ServerAPI api(settings);
    for (const auto& c : cases) {
        reply = c.reply;
        try {
            const std::string answer = api.check_update();
            // Reaching this line means a failed check was reported as an ordinary answer.
            ADD_FAILURE() << "answered '" << answer << "' for " << c.reply.value_or("(none)");
        } catch (const SVException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A port with nothing listening must also throw. It must not look like "" (no update).
    Settings gone = settings;
    gone.apiUrl = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/api/";
    ServerAPI offline(gone);
    EXPECT_THROW(offline.check_update(), SVException);
}

TEST_F(UpdateTicketTest, TicketFormCarriesTheLogAsBase64) {
    // Multi-byte UTF-8 text plus every one of the 256 byte values, so base64 must round-trip
    // arbitrary bytes, including NUL.
    std::string log = "20141130 235959 GMT - INFO     - Agent @ 1 - started\nÜber 30 m – “deep”\n";
    for (int i = 0; i < 256; ++i) log += static_cast<char>(i);
    const auto form = makeTicketForm("ann@example.com", "Download fails", "It stops at dive 3.", "42", log);
    std::vector<std::string> names;
    for (const auto& field : form) names.push_back(field.first);
    // The expected order is the byte-wise sorted order of the field names.
    EXPECT_THAT(names,
                ElementsAre("email", "ticket[attachments][][content_type]", "ticket[attachments][][data]",
                            "ticket[attachments][][name]", "ticket[message]", "ticket[subject]"));
    EXPECT_EQ(form.at("email"), "ann@example.com");
    EXPECT_EQ(form.at("ticket[subject]"), "Download fails");
    EXPECT_EQ(form.at("ticket[message]"), "It stops at dive 3.\n User_id = 42");
    EXPECT_EQ(form.at("ticket[attachments][][name]"), "log.txt");
    EXPECT_EQ(form.at("ticket[attachments][][content_type]"), "text/plain");
    EXPECT_EQ(base64_decode(form.at("ticket[attachments][][data]")), log);

    EXPECT_EQ(makeTicketForm("a@b.c", "s", "message text", "", "").at("ticket[message]"),
              "message text\n User_id = ");
}

TEST_F(UpdateTicketTest, TicketIsPostedWithItsFieldsAndStatus) {
    ServerAPI api(settings);
    // The printf-style specifiers must reach the service unchanged inside the attachment.
    const std::string log = "line one\nline two %s%n\n";
    reply = httpReply(200, R"({"ticket":{"id":1}})");
    EXPECT_EQ(api.send_log(makeTicketForm("ann@example.com", "Subject", "A long enough message", "42", log)),
              200);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/uservoice/api/v1/tickets.json?client=Pe9hWq2LmZt6YbKr3NcVsD");
    // Parts arrive in the same sorted order as the form, so index 2 is the attachment data and
    // index 4 is the message.
    const auto parts = parseMultipart(request);
    EXPECT_THAT(partNames(parts),
                ElementsAre("email", "ticket[attachments][][content_type]", "ticket[attachments][][data]",
                            "ticket[attachments][][name]", "ticket[message]", "ticket[subject]"));
    EXPECT_EQ(base64_decode(parts[2].value), log);
    EXPECT_EQ(parts[4].value, "A long enough message\n User_id = 42");

    reply = httpReply(422, R"({"errors":"bad"})");
    EXPECT_EQ(api.send_log(makeTicketForm("a@b.c", "s", "0123456789", "", "")), 422);
    reply = std::string();
    EXPECT_EQ(api.send_log(makeTicketForm("a@b.c", "s", "0123456789", "", "")), 0);
}

// Plain http is allowed only to this machine, and ftp is refused. Host names that merely begin
// like `127.` or `localhost` count as other machines.
TEST_F(UpdateTicketTest, TicketNeverGoesOutOverPlainHttpToAnotherMachine) {
    const std::size_t before = server.requests().size();
    for (const std::string url : {"http://sorvane.uservoice.com/", "http://127.evil.example/",
                                  "http://localhost.evil/", "ftp://127.0.0.1/"}) {
        Settings s = settings;
        s.ticketUrl = url;
        ServerAPI api(s);
        EXPECT_EQ(api.send_log(makeTicketForm("a@b.c", "s", "0123456789", "", "log")), 0) << url;
        // Said with the setting and what it must be, in the log as to the diver.
        const std::string why = "the setting ticket_url (" + url +
                                ") must be an https:// address (plain http:// only on this machine: localhost, "
                                "127.x.x.x, [::1])";
        EXPECT_EQ(api.ticket_problem(), why) << url;
        EXPECT_NE(Logger::toString().find("Ticket not sent: " + why), std::string::npos) << url;
    }
    // Refused addresses never produce a request.
    EXPECT_EQ(server.requests().size(), before);
    // The default ticket address is https, and the fixture's loopback http address reports no
    // problem.
    EXPECT_EQ(Settings().ticketUrl.rfind("https://", 0), 0u);
    EXPECT_EQ(ServerAPI(settings).ticket_problem(), "");
}

// The checks stop at the first failure: email, then subject, then a message of at least ten
// characters. Nine digits fail and ten pass.
TEST_F(UpdateTicketTest, TicketFormChecksInOrder) {
    EXPECT_EQ(checkTicketForm("", "", ""), "Please specify an email");
    EXPECT_EQ(checkTicketForm("a@b.c", "", ""), "Please specify a subject");
    EXPECT_EQ(checkTicketForm("a@b.c", "s", "123456789"),
              "Please specify a message or type a more longer message");
    EXPECT_EQ(checkTicketForm("a@b.c", "s", "1234567890"), "");
    // Characters, not bytes: nine umlauts are 18 bytes and still too short.
    EXPECT_EQ(checkTicketForm("a@b.c", "s", "äääääääää"),
              "Please specify a message or type a more longer message");
    EXPECT_EQ(checkTicketForm("a@b.c", "s", "ääääääääää"), "");
}

}  // namespace
