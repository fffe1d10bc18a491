/*
 * Checks ServerAPI's HTTP transport end to end against a RawHttpServer on loopback. It covers
 * multipart posts, redirects, status and body pass-through, connection failures, cookies, allowed
 * schemes, trace output, stall timeout and set-up errors. The fixture gives each test a fresh
 * TempHome, so the profile and cookie file start empty and are removed afterwards. A test builds
 * the server first and points ServerAPI's settings at its URL. After making calls, it checks the
 * recorded raw requests, often through parseMultipart, against the status and response_body the
 * client reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "TestServer.h"
#include "agent/ServerAPI.h"
#include "foundation/SVException.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// All three endpoint URLs sit under the test server's base, so whatever the client derives from
// them lands on that server. The connect and low-speed times bound how long a stalled request can
// hold up a test.
Settings settingsFor(const std::string& base) {
    Settings s;
    s.apiUrl = base + "api/";
    s.graphUrl = base + "graph/";
    s.ticketUrl = base + "ticket/";
    s.connectTimeout = 5;
    s.lowSpeedTime = 2;
    return s;
}

RawReply okReply(const RawRequest&) {
    return httpReply(200, "fine", "", "OK");
}

// TempHome is built before each test body, so HOME and XDG_CONFIG_HOME already point at the test's
// own folders when ServerAPI is constructed.
class TransportTest : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(TransportTest, FormPartsGoOutInKeyOrderWithExactValues) {
    RawHttpServer server(okReply);
    ServerAPI api(settingsFor(server.url()));
    // std::map iterates in key order. Byte comparison puts "apikey" before "auth_token" ('p' <
    // 'u') and "user_id" before "xmlFormSend", which is the part order asserted below.
    std::map<std::string, std::string> params;
    params["user_id"] = "42";
    params["auth_token"] = "tok\r\nen";
    params["apikey"] = "";
    // The explicit length keeps the NUL: "<a>" is 3 bytes, NUL 1, "b" 1 and "</a>" 4, for 9 in
    // total.
    params["xmlFormSend"] = std::string("<a>\0b</a>", 9);
    ASSERT_EQ(api.shttp_post(server.url() + "api/form", params), 200);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/form");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "SorvaneAgent");
    const auto parts = parseMultipart(requests[0]);
    EXPECT_THAT(partNames(parts), ElementsAre("apikey", "auth_token", "user_id", "xmlFormSend"));
    EXPECT_EQ(parts[0].value, "");
    EXPECT_EQ(parts[1].value, "tok\r\nen");
    EXPECT_EQ(parts[2].value, "42");
    EXPECT_EQ(parts[3].value, std::string("<a>\0b</a>", 9));
    for (const auto& part : parts) {
        // Each part must carry exactly one header line, with no filename or content type.
        EXPECT_EQ(part.headers, "Content-Disposition: form-data; name=\"" + part.name + "\"");
    }
    EXPECT_EQ(api.response_body(), "fine");
}

TEST_F(TransportTest, LargePostCarriesNoExpectHeader) {
    RawHttpServer server(okReply);
    ServerAPI api(settingsFor(server.url()));
    // The raw server never answers with 100 Continue, so a client that waited for it after an
    // Expect header would stall. The 3 MB value makes the post large.
    const std::string big(3 * 1024 * 1024, 'x');
    ASSERT_EQ(api.shttp_post(server.url() + "api/big", {{"xmlFormSend", big}}), 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Expect").has_value()) << requests[0].headers;
    EXPECT_THAT(requests[0].headers, Not(HasSubstr("100-continue")));
    EXPECT_EQ(parseMultipart(requests[0]).at(0).value, big);
}

// Form values are read in place, not copied: a redirect that keeps the post
// (307) makes libcurl rewind them and send every byte again.
TEST_F(TransportTest, RedirectedPostSendsTheValuesReadInPlaceAgain) {
    RawHttpServer server([](const RawRequest& request) -> RawReply {
        if (request.target == "/api/first") return httpReply(307, "", "Location: /api/second\r\n", "Moved");
        return httpReply(200, "fine", "", "OK");
    });
    ServerAPI api(settingsFor(server.url()));
    // The distinct first and last bytes make a value that is shifted or cut short on the resend
    // fail the comparison.
    std::string document(2 * 1024 * 1024 + 7, 'd');
    document.front() = '<';
    document.back() = '>';
    const std::string log = "the log";
    // The map holds pointers, so document and log must outlive the call.
    ASSERT_EQ(
        api.shttp_post_form(server.url() + "api/first", {{"xmlFormSend", &document}, {"logFormSend", &log}}),
        200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/second");
    // Both the original and the redirected request must carry identical parts.
    for (const auto& request : requests) {
        const auto parts = parseMultipart(request);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].value, document);
        EXPECT_EQ(parts[1].value, log);
    }
    EXPECT_EQ(api.response_body(), "fine");
}

TEST_F(TransportTest, StatusAndBodyPassThrough) {
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {500, "<html><body><h1>Internal Server Error</h1></body></html>"},
        {404, "<html>Not Found</html>"},
        {201, "{}"},
    };
    for (const auto& c : cases) {
        // Each case gets its own server. The handler captures c by reference, which holds because
        // the server is destroyed at the end of the iteration.
        RawHttpServer server(
            [&c](const RawRequest&) { return httpReply(c.status, c.body, "Content-Type: text/html\r\n"); });
        ServerAPI api(settingsFor(server.url()));
        // Error statuses come back as the return value with the body intact, for POST and GET
        // alike.
        EXPECT_EQ(api.shttp_post(server.url() + "api/x", {{"a", "b"}}), c.status);
        EXPECT_EQ(api.response_body(), c.body);
        EXPECT_EQ(api.shttp_get(server.url() + "api/x"), c.status);
        EXPECT_EQ(api.response_body(), c.body);
    }
}

TEST_F(TransportTest, NothingListeningGivesZeroWithoutThrowing) {
    const std::string base = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/";
    // A successful call first leaves a body in the client, so the empty body afterwards shows that
    // a failed connection clears it.
    RawHttpServer earlier([](const RawRequest&) { return httpReply(200, "earlier reply"); });
    ServerAPI api(settingsFor(base));
    ASSERT_EQ(api.shttp_get(earlier.url()), 200);
    // Starting at -1 proves the assignment inside EXPECT_NO_THROW ran and produced 0.
    int status = -1;
    EXPECT_NO_THROW(status = api.shttp_post(base + "api/x", {{"a", "b"}}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(api.response_body(), "");
    EXPECT_EQ(api.shttp_get(base + "api/x"), 0);
    EXPECT_EQ(api.response_body(), "");
}

TEST_F(TransportTest, NewRequestNeverSeesThePreviousReply) {
    int count = 0;
    RawHttpServer server([&count](const RawRequest&) {
        ++count;
        // The first body is longer than the second, so leftover bytes from the previous reply
        // would show up in the second body. X-Count checks the same for headers.
        return httpReply(200, count == 1 ? "first reply, a long one" : "2nd",
                         "X-Count: " + std::to_string(count) + "\r\n");
    });
    ServerAPI api(settingsFor(server.url()));
    api.shttp_post(server.url(), {{"a", "b"}});
    EXPECT_EQ(api.response_body(), "first reply, a long one");
    api.shttp_get(server.url());
    EXPECT_EQ(api.response_body(), "2nd");
    EXPECT_THAT(api.response_headers(), HasSubstr("X-Count: 2"));
    EXPECT_THAT(api.response_headers(), Not(HasSubstr("X-Count: 1")));
}

TEST_F(TransportTest, RedirectIsFollowedAndTheFinalStatusReturned) {
    RawHttpServer server([](const RawRequest& r) -> RawReply {
        if (r.path() == "/moved") return httpReply(302, "", "Location: /final\r\n");
        if (r.path() == "/kept") return httpReply(307, "", "Location: /final\r\n");
        return httpReply(202, "final " + r.method);
    });
    ServerAPI api(settingsFor(server.url()));
    EXPECT_EQ(api.shttp_get(server.url() + "moved"), 202);
    EXPECT_EQ(api.response_body(), "final GET");
    EXPECT_EQ(api.shttp_post(server.url() + "kept", {{"field", "value"}}), 202);
    EXPECT_EQ(api.response_body(), "final POST");
    const auto requests = server.requests();
    // Four requests arrive: /moved, /final by GET after the 302, /kept, and /final again after the
    // 307. The 307 keeps POST and its form body, as requests[3] shows.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].target, "/final");
    EXPECT_EQ(parseMultipart(requests[3]).at(0).value, "value");
}

TEST_F(TransportTest, CookiesPassBetweenRequestsThroughThePrivateCookieFile) {
    RawHttpServer server([](const RawRequest& r) -> RawReply {
        if (r.path() == "/set") return httpReply(200, "set", "Set-Cookie: visit=abc123; Path=/\r\n");
        return httpReply(200, r.header("Cookie").value_or("(none)"));
    });
    ServerAPI api(settingsFor(server.url()));
    api.shttp_get(server.url() + "check");
    EXPECT_EQ(api.response_body(), "(none)");
    // The cookie is set by a POST and must then go out on both GET and POST.
    api.shttp_post(server.url() + "set", {{"a", "b"}});
    api.shttp_get(server.url() + "check");
    EXPECT_EQ(api.response_body(), "visit=abc123");
    api.shttp_post(server.url() + "check", {{"a", "b"}});
    EXPECT_EQ(api.response_body(), "visit=abc123");

    // A second client of the same user shares the file.
    ServerAPI other(settingsFor(server.url()));
    // other reads the cookie saved by api, since both use the same HOME.
    other.shttp_get(server.url() + "check");
    EXPECT_EQ(other.response_body(), "visit=abc123");

    // The cookie file must be readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat(home.cookies().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(readWholeFile(home.cookies()), HasSubstr("abc123"));
}

TEST_F(TransportTest, OnlyHttpAndHttpsAreFetchedOrFollowed) {
    RawHttpServer server([](const RawRequest& r) -> RawReply {
        if (r.path() == "/to-file")
            return httpReply(302, "redirect page", "Location: file:///etc/passwd\r\n");
        if (r.path() == "/to-ftp") return httpReply(307, "redirect page", "Location: ftp://127.0.0.1/x\r\n");
        return httpReply(200, "ok");
    });
    ServerAPI api(settingsFor(server.url()));
    for (const char* address :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
        // Each non-HTTP scheme must fail with status 0 and an empty body, for GET and POST alike.
        EXPECT_EQ(api.shttp_get(address), 0) << address;
        EXPECT_EQ(api.response_body(), "") << address;
        EXPECT_EQ(api.shttp_post(address, {{"a", "b"}}), 0) << address;
    }
    // Only the body is checked here: "root:" begins the first line of a typical /etc/passwd, so
    // its absence shows the file redirect was not followed.
    api.shttp_get(server.url() + "to-file");
    EXPECT_THAT(api.response_body(), Not(HasSubstr("root:")));
    // A kept POST redirected to ftp counts as a failed request.
    EXPECT_EQ(api.shttp_post(server.url() + "to-ftp", {{"a", "b"}}), 0);
}

TEST_F(TransportTest, NoTraceOnStandardErrorUnlessAskedFor) {
    RawHttpServer server([](const RawRequest&) { return httpReply(200, "ok", "Set-Cookie: s=secret\r\n"); });
    {
        // The inner scope ends this client and capture before the verbose one starts. The cookie
        // and password field give a trace something that would show.
        ServerAPI api(settingsFor(server.url()));
        StderrCapture capture;
        api.shttp_post(server.url(), {{"password", "pw"}});
        api.shttp_get(server.url());
        EXPECT_EQ(capture.finish(), "");
    }
    Settings verbose = settingsFor(server.url());
    // With httpVerbose set, the request line must appear on standard error.
    verbose.httpVerbose = true;
    ServerAPI api(verbose);
    StderrCapture capture;
    api.shttp_get(server.url());
    EXPECT_THAT(capture.finish(), HasSubstr("GET / HTTP/1.1"));
}

TEST_F(TransportTest, SilentServerIsGivenUpAfterTheLowSpeedTime) {
    // nullopt keeps the connection open with no reply, so only the low-speed limit can end the
    // request.
    RawHttpServer server([](const RawRequest&) -> RawReply { return std::nullopt; });
    Settings s = settingsFor(server.url());
    s.lowSpeedTime = 1;
    ServerAPI api(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api.shttp_post(server.url(), {{"a", "b"}}), 0);
    // The 30-second bound leaves wide room over the one-second low-speed time but still catches a
    // request that never gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(TransportTest, SetUpFailureThrowsItsMessage) {
    // The base on port 1 is never contacted; only the URL passed to the call matters.
    ServerAPI api(settingsFor("http://127.0.0.1:1/"));
    // A URL libcurl refuses to take: longer than its limit of 8 MB.
    const std::string huge = "http://127.0.0.1/" + std::string(9 * 1024 * 1024, 'a');
    // Reaching FAIL means nothing was thrown; the caught message must match exactly.
    try {
        api.shttp_get(huge);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Curl error: Unable to set url");
    }
}

}  // namespace
