// Host and Origin checks: a page on another host name re-pointed at this machine
// (DNS rebinding), and pages of another origin calling the control endpoints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RequestGuard.h"
#include "TestServer.h"

namespace {

using devtest::API_KEY;
using devtest::form;
using devtest::parseJson;

// One request on its own connection, exactly as written; the whole reply, read
// until the server closes the connection (or 5 s pass).
std::string rawExchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::string();
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

class RequestGuardTest : public ::testing::Test {
protected:
    RequestGuardTest() : run(devtest::testOptions(folder.path())) {}

    std::string port() const { return std::to_string(run.server->port()); }

    devtest::TempFolder folder;
    devtest::Running run;
};

TEST_F(RequestGuardTest, HostAndOriginDecideWhoIsServed) {
    const std::string p = port();
    const struct {
        const char* name;
        const char* method;
        const char* path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"own address", "GET", "/", {{"Host", "127.0.0.1:" + p}}, 200},
        {"localhost alias", "GET", "/", {{"Host", "localhost:" + p}}, 200},
        {"localhost in capitals", "GET", "/_state.json", {{"Host", "LocalHost:" + p}}, 200},
        {"evil host", "GET", "/", {{"Host", "evil.example:" + p}}, 421},
        {"evil host, control call", "GET", "/_state.json", {{"Host", "evil.example:" + p}}, 421},
        {"evil host, service call", "GET", "/api/version/agent_win32", {{"Host", "evil.example:" + p}}, 421},
        {"name that ends like the address", "GET", "/", {{"Host", "127.0.0.1.evil.example:" + p}}, 421},
        {"localhost with a trailing dot", "GET", "/", {{"Host", "localhost.:" + p}}, 421},
        {"other port", "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(run.server->port() + 1)}}, 421},
        {"no port", "GET", "/", {{"Host", "127.0.0.1"}}, 421},
        {"user part", "GET", "/", {{"Host", "x@127.0.0.1:" + p}}, 421},
        {"IPv6 loopback, bound to IPv4", "GET", "/", {{"Host", "[::1]:" + p}}, 421},
        {"another loopback address", "GET", "/", {{"Host", "127.0.0.2:" + p}}, 421},
        {"same origin", "GET", "/_state.json", {{"Origin", "http://127.0.0.1:" + p}}, 200},
        {"same origin by its alias", "POST", "/_faults", {{"Origin", "http://localhost:" + p}}, 200},
        {"cross origin, state", "GET", "/_state.json", {{"Origin", "http://evil.example"}}, 403},
        {"cross origin, fault list", "GET", "/_faults", {{"Origin", "http://evil.example:" + p}}, 403},
        {"cross origin, new fault", "POST", "/_faults", {{"Origin", "http://evil.example"}}, 403},
        {"cross origin, fault clearing", "DELETE", "/_faults", {{"Origin", "http://evil.example"}}, 403},
        {"cross origin, release", "POST", "/_faults/release", {{"Origin", "http://evil.example"}}, 403},
        {"cross origin, clock", "POST", "/_clock", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", "GET", "/_state.json", {{"Origin", "null"}}, 403},
        {"other scheme", "GET", "/_state.json", {{"Origin", "https://127.0.0.1:" + p}}, 403},
        {"other port as origin", "GET", "/_state.json", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"cross-site fetch", "GET", "/_state.json", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site fetch", "GET", "/_faults", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"same-origin fetch", "GET", "/_faults", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"typed address", "GET", "/_state.json", {{"Sec-Fetch-Site", "none"}}, 200},
        {"cross origin on a page", "GET", "/", {{"Origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        httplib::Result res =
            std::string(c.method) == "GET" ? run.client->Get(c.path, c.headers)
            : std::string(c.method) == "POST"
                ? run.client->Post(c.path, c.headers, "spec=none", "application/x-www-form-urlencoded")
                : run.client->Delete(c.path, c.headers);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        if (c.status == 421 || c.status == 403) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_LT(res->body.size(), 100u) << c.name;
            EXPECT_EQ(res->body.find("diver@example.com"), std::string::npos) << c.name;
        }
    }
}

TEST_F(RequestGuardTest, RefusedRequestsChangeNothing) {
    const httplib::Headers evilHost{{"Host", "evil.example:" + port()}};
    const httplib::Headers evilOrigin{{"Origin", "http://evil.example"}};
    auto res =
        run.client->Post("/api/login_email", evilHost,
                         form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "secret"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 421);
    EXPECT_EQ(res->body.find("token"), std::string::npos);

    ASSERT_EQ(run.client->Post("/_faults", evilOrigin, form({{"spec", "500"}}))->status, 403);
    EXPECT_EQ(run.client->Get("/_faults")->body, "{\"faults\":[]}");
    ASSERT_EQ(run.client->Post("/_faults", form({{"spec", "500"}}))->status, 200);
    ASSERT_EQ(run.client->Delete("/_faults", evilOrigin)->status, 403);
    EXPECT_EQ(run.client->Get("/_faults")->body, "{\"faults\":[\"500\"]}");
}

TEST_F(RequestGuardTest, MissingHostIsTakenFromHttp10Only) {
    const int p = run.server->port();
    const std::string old = rawExchange(p, "GET /_state.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.rfind("HTTP/1.1 200", 0), 0u) << old;
    EXPECT_NE(old.find("\"accounts\""), std::string::npos);

    const std::string noHost = rawExchange(p, "GET /_state.json HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(noHost.rfind("HTTP/1.1 400", 0), 0u) << noHost;
    EXPECT_EQ(noHost.find("\"accounts\""), std::string::npos);

    const std::string emptyHost =
        rawExchange(p, "GET /_state.json HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(emptyHost.rfind("HTTP/1.1 4", 0), 0u) << emptyHost;
    EXPECT_EQ(emptyHost.find("\"accounts\""), std::string::npos);

    const std::string twoHosts = rawExchange(p, "GET /_state.json HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
                                                    "\r\nHost: evil.example\r\n"
                                                    "Connection: close\r\n\r\n");
    EXPECT_EQ(twoHosts.rfind("HTTP/1.1 400", 0), 0u) << twoHosts;

    // The body of a refused request is not taken for the next request (the
    // connection stays open until the keep-alive time ends).
    const std::string body = "GET /_faults?x HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n\r\n";
    const std::string refused = rawExchange(
        p, "POST /_faults HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
    EXPECT_EQ(refused.rfind("HTTP/1.1 421", 0), 0u) << refused;
    EXPECT_EQ(refused.find("HTTP/1.1 200"), std::string::npos) << refused;
}

TEST(RequestGuard, WhatNamesTheServer) {
    const struct {
        const char* host;
        const char* bound;
        int port;
        bool names;
    } cases[] = {
        {"127.0.0.1:8642", "127.0.0.1", 8642, true},
        {"localhost:8642", "127.0.0.1", 8642, true},
        {"[localhost]:8642", "127.0.0.1", 8642, false},
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"localhost", "127.0.0.1", 80, true},
        {"127.0.0.1:80", "127.0.0.1", 80, true},
        {"127.0.0.1:08642", "127.0.0.1", 8642, false},
        {"127.0.0.1:", "127.0.0.1", 80, false},
        {"127.0.0.01:8642", "127.0.0.1", 8642, false},
        {"[::1]:8642", "::1", 8642, true},
        {"[0:0:0:0:0:0:0:1]:8642", "::1", 8642, true},
        {"localhost:8642", "::1", 8642, true},
        {"127.0.0.1:8642", "::1", 8642, false},
        {"::1:8642", "::1", 8642, false},
        {"127.0.0.9:8642", "127.0.0.9", 8642, true},
        {"localhost:8642", "0.0.0.0", 8642, true},
        {"192.168.1.4:8642", "0.0.0.0", 8642, true},
        {"evil.example:8642", "0.0.0.0", 8642, false},
        {"[fe80::1]:8642", "::", 8642, true},
        {"evil.example:8642", "::", 8642, false},
        {"192.168.1.4:8642", "192.168.1.4", 8642, true},
        {"localhost:8642", "192.168.1.4", 8642, false},
        {"evil.example:8642", "192.168.1.4", 8642, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestGuard::namesServer(c.host, c.bound, c.port), c.names) << c.host << " on " << c.bound;
    EXPECT_TRUE(RequestGuard::isOwnOrigin("http://localhost:8642", "127.0.0.1", 8642));
    EXPECT_FALSE(RequestGuard::isOwnOrigin("http://localhost:8642/", "127.0.0.1", 8642));
    EXPECT_FALSE(RequestGuard::isOwnOrigin("HTTP://localhost:8642", "127.0.0.1", 8642));
}

// Bound to the IPv6 loopback: its bracketed address and localhost, not 127.0.0.1.
TEST(RequestGuardIpv6, OwnAddressIsTheBracketedOne) {
    devtest::TempFolder folder;
    ServerOptions options = devtest::testOptions(folder.path());
    options.host = "::1";
    DevServer server(options);
    try {
        server.start();
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    httplib::Client client("::1", server.port());
    const std::string p = std::to_string(server.port());
    const std::pair<std::string, int> cases[] = {
        {"[::1]:" + p, 200}, {"localhost:" + p, 200}, {"127.0.0.1:" + p, 421}, {"evil.example:" + p, 421}};
    for (const auto& [host, status] : cases) {
        auto res = client.Get("/_state.json", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, status) << host;
    }
    auto own = client.Get("/_state.json");  // the client's own Host header
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_EQ(parseJson(own->body)["accounts"].Size(), 2u);
}

}  // namespace
