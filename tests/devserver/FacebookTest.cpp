/*
 * Tests the dev server's OAuth dialog at /dialog/oauth, its Graph-style /me endpoint and the
 * /api/login_fb sign-in. Each fixture starts its own server over a temporary folder through
 * devtest::Running. A GET shows the dialog. A POST with decision allow or deny redirects to
 * /connect/login_success.html with either a token or an error in the fragment. The token then
 * answers /me and signs in at /api/login_fb until the server clock passes its lifetime. Helpers
 * build dialog paths, press the dialog's buttons and cut the token out of a redirect address.
 */
#include <gtest/gtest.h>

#include "TestServer.h"

namespace {

using devtest::API_KEY;
using devtest::form;
using devtest::parseJson;

class FacebookTest : public ::testing::Test {
protected:
    // run is built from folder.path(). This works only because folder is declared before run, and
    // members are constructed in declaration order.
    FacebookTest() : run(devtest::testOptions(folder.path())) {}

    std::string redirect() const {
        return "https://127.0.0.1:" + std::to_string(run.server->port()) + "/connect/login_success.html";
    }

    // The dialog as the agent's web view opens it: redirect_uri not percent-encoded.
    std::string dialogPath(const std::string& redirectUri, const std::string& clientId = "123456789012345") {
        // redirectUri is appended as is. A clientId of "" is used to build a dialog request that
        // must be refused.
        return "/dialog/oauth?client_id=" + clientId + "&response_type=token&redirect_uri=" + redirectUri;
    }

    // Presses a button of the dialog; gives the Location of the reply.
    std::string press(const std::string& decision, const std::string& account = "1") {
        // The same fields the dialog form posts back. account picks the listed diver: "1" is the
        // diver and "2" the buddy.
        httplib::Params params{{"client_id", "123456789012345"},
                               {"redirect_uri", redirect()},
                               {"response_type", "token"},
                               {"decision", decision},
                               {"account", account}};
        auto res = run.client->Post("/dialog/oauth", params);
        EXPECT_TRUE(res);
        // With no reply, the failure is already recorded and callers get an empty string rather
        // than touching a null result.
        if (!res) return std::string();
        EXPECT_EQ(res->status, 302) << res->body;
        return res->get_header_value("Location");
    }

    // The token of a redirect address, taken the way the agent's dialog takes it.
    static std::string tokenOf(const std::string& location) {
        // 13 is the length of "access_token=". For "...#access_token=ABC&expires_in=5183999", the
        // token starts right after the '=' and stops at the '&', giving "ABC". When no '&'
        // follows, the result is empty.
        const std::size_t at = location.find("access_token=");
        if (at == std::string::npos) return std::string();
        const std::size_t amp = location.find('&', at + 13);
        return amp == std::string::npos ? std::string() : location.substr(at + 13, amp - at - 13);
    }

    // Declared before run so it is created first and destroyed last, outliving the server that
    // uses its path.
    devtest::TempFolder folder;
    devtest::Running run;
};

TEST_F(FacebookTest, DialogOffersTheDiversAndAnAllowButton) {
    auto res = run.client->Get(dialogPath(redirect()).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The dialog lists the diver with their email and offers an Allow button.
    EXPECT_NE(res->body.find(">Allow</button>"), std::string::npos);
    EXPECT_NE(res->body.find("diver (diver@example.com)"), std::string::npos);
    // The redirect_uri is echoed in a value attribute, so the POST sent by the button carries it
    // back.
    EXPECT_NE(res->body.find("value=\"" + redirect() + "\""), std::string::npos);
}

TEST_F(FacebookTest, AllowRedirectsWithATokenThatSignsIn) {
    const std::string location = press("allow");
    // rfind(prefix, 0) == 0 is a starts-with test: the token goes in the fragment of the
    // registered redirect.
    ASSERT_EQ(location.rfind(redirect() + "#access_token=", 0), 0u) << location;
    EXPECT_NE(location.find("&expires_in=5183999"), std::string::npos);
    const std::string token = tokenOf(location);
    ASSERT_FALSE(token.empty());

    auto me = run.client->Get(("/me?access_token=" + token).c_str());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    const auto who = parseJson(me->body);
    ASSERT_TRUE(who["id"].IsString());
    EXPECT_STREQ(who["id"].GetString(), "100000000000001");
    // The versioned path /v2.2/me must give the same body as /me.
    EXPECT_EQ(run.client->Get(("/v2.2/me?access_token=" + token).c_str())->body, me->body);

    auto res = run.client->Post("/api/login_fb",
                                form({{"apikey", API_KEY}, {"fbid", "100000000000001"}, {"fbtoken", token}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto reply = parseJson(res->body);
    EXPECT_TRUE(reply["success"].GetBool());
    EXPECT_STREQ(reply["user"]["nickname"].GetString(), "diver");
    EXPECT_EQ(reply["user"]["id"].GetUint64(), 1u);
    // A successful sign-in returns user 1 with a 40-character session token.
    EXPECT_EQ(std::string(reply["token"].GetString()).size(), 40u);
}

// The redirect target must itself be served, or the client's web view would land on an error.
TEST_F(FacebookTest, LoginSuccessPageExists) {
    auto res = run.client->Get("/connect/login_success.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(FacebookTest, CancelRedirectsWithAnErrorAndNoToken) {
    const std::string location = press("deny");
    EXPECT_EQ(location.rfind(redirect() + "#error=access_denied", 0), 0u) << location;
    // A denial puts error=access_denied in the fragment and no access_token anywhere in the
    // address.
    EXPECT_EQ(location.find("access_token"), std::string::npos);
}

TEST_F(FacebookTest, GraphRefusesUnknownTokensWithAnErrorObject) {
    // Both an unknown token and a missing one give 400 with a Graph-style error object and no id.
    for (const char* path : {"/me?access_token=EAABnothing", "/me"}) {
        auto res = run.client->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        const auto reply = parseJson(res->body);
        ASSERT_TRUE(reply.IsObject());
        EXPECT_FALSE(reply.HasMember("id"));
        ASSERT_TRUE(reply["error"].IsObject());
        EXPECT_STREQ(reply["error"]["type"].GetString(), "OAuthException");
    }
}

TEST_F(FacebookTest, SignInRefusesForeignOrUnknownTokens) {
    // Account "2" gives the buddy's token, which belongs to fbid 100000000000002.
    const std::string token = tokenOf(press("allow", "2"));  // buddy's token
    const struct {
        std::string fbid, token, message;
    } cases[] = {
        {"100000000000001", token, "The Facebook access token belongs to another user"},
        {"100000000000002", "EAAB0000", "Invalid or expired Facebook access token"},
        {"100000000000002", "", "Invalid or expired Facebook access token"},
    };
    for (const auto& c : cases) {
        auto res = run.client->Post("/api/login_fb",
                                    form({{"apikey", API_KEY}, {"fbid", c.fbid}, {"fbtoken", c.token}}));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(parseJson(res->body)["message"].GetString(), c.message);
    }
    // A bad API key is reported even when the token and fbid match.
    auto res = run.client->Post("/api/login_fb",
                                form({{"apikey", "x"}, {"fbid", "100000000000002"}, {"fbtoken", token}}));
    EXPECT_EQ(parseJson(res->body)["message"].GetString(), std::string("Invalid API key"));
    // The same buddy token still signs in after all the refusals above, so failed attempts neither
    // use it up nor revoke it.
    res = run.client->Post("/api/login_fb",
                           form({{"apikey", API_KEY}, {"fbid", "100000000000002"}, {"fbtoken", token}}));
    EXPECT_EQ(res->status, 200);
}

TEST_F(FacebookTest, TokensExpire) {
    const std::string token = tokenOf(press("allow"));
    // run.now is the server's clock. At START + 5183999, the same count as expires_in, the token
    // must already be refused by both the sign-in and /me.
    run.now = devtest::START + 5183999;
    auto res = run.client->Post("/api/login_fb",
                                form({{"apikey", API_KEY}, {"fbid", "100000000000001"}, {"fbtoken", token}}));
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(run.client->Get(("/me?access_token=" + token).c_str())->status, 400);
}

// A token may only go to the redirect page on this machine; anywhere else it would leak.
TEST_F(FacebookTest, DialogRefusesForeignRedirectsAndWrongRequests) {
    const std::string port = std::to_string(run.server->port());
    const std::string refused[] = {
        dialogPath("https://evil.example.com/connect/login_success.html"),
        dialogPath("https://127.0.0.1:" + port + "/elsewhere.html"),
        dialogPath("https://127.0.0.1.evil.example/connect/login_success.html"),
        dialogPath("https://127.0.0.1:" + port + "@evil.example/connect/login_success.html"),
        dialogPath("javascript:alert(1)//connect/login_success.html"),
        dialogPath(redirect(), ""),
        "/dialog/oauth?client_id=123456789012345&response_type=code&redirect_uri=" + redirect(),
    };
    for (const auto& path : refused) {
        auto res = run.client->Get(path.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(res->body.find(">Allow</button>"), std::string::npos) << path;
    }
    httplib::Params params{{"client_id", "123456789012345"},
                           {"redirect_uri", "https://evil.example.com/connect/login_success.html"},
                           {"response_type", "token"},
                           {"decision", "allow"},
                           {"account", "1"}};
    // The POST is checked on its own: a foreign redirect_uri there gives 400 and no Location, so
    // no token is sent anywhere.
    auto res = run.client->Post("/dialog/oauth", params);
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(res->has_header("Location"));
    // http without a port and the IPv6 loopback on another port are accepted. Only a loopback host
    // and the exact login_success path are required.
    for (const char* accepted :
         {"http://localhost/connect/login_success.html", "https://[::1]:9/connect/login_success.html"}) {
        EXPECT_EQ(run.client->Get(dialogPath(accepted).c_str())->status, 200) << accepted;
    }
}

// When options.facebookAppId is set, a dialog whose client_id differs from it is refused with 400.
TEST(FacebookAppId, IsCheckedWhenGiven) {
    devtest::TempFolder folder;
    auto options = devtest::testOptions(folder.path());
    options.facebookAppId = "123456789012345";
    devtest::Running run(options);
    const std::string redirect =
        "https://127.0.0.1:" + std::to_string(run.server->port()) + "/connect/login_success.html";
    const auto path = [&](const char* id) {
        return std::string("/dialog/oauth?client_id=") + id + "&response_type=token&redirect_uri=" + redirect;
    };
    EXPECT_EQ(run.client->Get(path("123456789012345").c_str())->status, 200);
    EXPECT_EQ(run.client->Get(path("999999999999999").c_str())->status, 400);
}

}  // namespace
