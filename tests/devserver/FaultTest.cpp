/*
 * Tests fault injection in the dev server. A request can ask for a fault through the _fault query
 * parameter or the X-Sorvane-Fault header. Rules can be set, listed and cleared at /_faults, and
 * options.faults applies rules for a whole run. expectFault holds the expected reply for each
 * mode. The tests check that faulted calls other than cut leave storage unchanged, that counted
 * rules run out, that held slow replies end on release or on stop, and that parseFaultRule and
 * describeFaultRule turn specs into one fixed written form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "TestServer.h"

namespace {

using devtest::API_KEY;
using devtest::form;
using devtest::parseJson;

httplib::MultipartFormDataItems signInForm() {
    // The credentials of the test diver; without a fault this sign-in succeeds.
    return form({{"apikey", API_KEY}, {"email", "diver@example.com"}, {"password", "secret"}});
}

// A small upload of the diver signed in with `token`.
httplib::MultipartFormDataItems uploadForm(const std::string& token) {
    // user_id "1" is the diver these credentials sign in as. xmlFormSend carries a minimal profile
    // document.
    return form({{"apikey", API_KEY},
                 {"auth_token", token},
                 {"computer_model", "SUUNTO EMU"},
                 {"logFormSend", ""},
                 {"user_id", "1"},
                 {"verFormSend", "v"},
                 {"xmlFormSend", "<profile/>"}});
}

class FaultTest : public ::testing::Test {
protected:
    // folder is declared before run, so it exists when run's constructor reads folder.path().
    FaultTest() : run(devtest::testOptions(folder.path())) {}

    httplib::Result signIn(const std::string& query = std::string(), const httplib::Headers& headers = {}) {
        // query is appended raw, so it must begin with '?' when not empty.
        return run.client->Post(("/api/login_email" + query).c_str(), headers, signInForm());
    }

    // The reply must be the one of the named fault.
    static void expectFault(const httplib::Result& res, const std::string& mode) {
        // "drop" closes the connection without a reply, so the client's Result is empty.
        if (mode == "drop") {
            EXPECT_FALSE(res) << "a reply came";
            return;
        }
        // ASSERT in a void helper returns only from the helper, and the calling test then goes on.
        ASSERT_TRUE(res) << mode;
        if (mode == "500") {
            EXPECT_EQ(res->status, 500);
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(res->body.find("<html>"), std::string::npos);
        } else if (mode == "badjson") {
            EXPECT_EQ(res->status, 200);
            rapidjson::Document d;
            d.Parse(res->body.c_str());
            EXPECT_TRUE(d.HasParseError()) << res->body;
        } else if (mode == "wrongtype") {
            EXPECT_EQ(res->status, 200);
            const auto d = parseJson(res->body);
            ASSERT_TRUE(d.IsObject());
            EXPECT_TRUE(d["success"].IsString());
            EXPECT_TRUE(d["version"].IsNumber());
            EXPECT_TRUE(d["id"].IsNumber());
        } else if (mode == "refuse") {
            EXPECT_EQ(res->status, 400);
            const auto d = parseJson(res->body);
            ASSERT_TRUE(d.IsObject());
            EXPECT_FALSE(d["success"].GetBool());
            EXPECT_STREQ(d["message"].GetString(), "The request was refused (fault 'refuse')");
        } else if (mode == "none") {
            EXPECT_EQ(res->status, 200) << res->body;
            EXPECT_TRUE(parseJson(res->body)["success"].GetBool());
        } else {
            // A mode listed in a test without a branch here fails, rather than passing unchecked.
            FAIL() << "no check for " << mode;
        }
    }

    devtest::TempFolder folder;
    devtest::Running run;
};

TEST_F(FaultTest, EachModeCanBeAskedForInTheQueryOrAHeader) {
    for (const char* mode : {"500", "badjson", "wrongtype", "drop", "refuse", "none"}) {
        SCOPED_TRACE(mode);
        // Each mode is tried once through the query and once through the header; SCOPED_TRACE
        // names the mode in any failure.
        expectFault(signIn(std::string("?_fault=") + mode), mode);
        expectFault(signIn("", {{"X-Sorvane-Fault", mode}}), mode);
    }
}

TEST_F(FaultTest, UnknownFaultIsRefusedNotIgnored) {
    auto res = signIn("?_fault=explode");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("unknown fault 'explode'"), std::string::npos);
    // A slow fault with a negative delay is refused too.
    EXPECT_EQ(signIn("?_fault=slow&_delay=-1")->status, 400);
}

TEST_F(FaultTest, FaultedRequestsHaveNoEffect) {
    const std::string token = parseJson(signIn()->body)["token"].GetString();
    const auto upload = uploadForm(token);
    for (const char* mode : {"500", "badjson", "wrongtype", "drop", "refuse"}) {
        // The reply is not checked because "drop" gives none. Only the stored uploads matter, and
        // each faulted call must store nothing.
        run.client->Post((std::string("/api/computerupload.json?_fault=") + mode).c_str(), upload);
        EXPECT_TRUE(run.server->storage().uploads().empty()) << mode;
    }
    // The same form without a fault is stored once, so the form itself was valid.
    EXPECT_EQ(run.client->Post("/api/computerupload.json", upload)->status, 200);
    EXPECT_EQ(run.server->storage().uploads().size(), 1u);
}

// "cut": the request is served and stored, and its answer stops half-way
// with a status that says all went well.
TEST_F(FaultTest, CutServesTheRequestAndSendsHalfItsAnswer) {
    const auto whole = signIn();
    ASSERT_TRUE(whole);
    const auto cut = signIn("?_fault=cut");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 200);
    // Half of the unfaulted reply's length, by integer division. This assumes both sign-in replies
    // have the same length; their tokens are all 40 characters.
    EXPECT_EQ(cut->body.size(), whole->body.size() / 2);
    rapidjson::Document d;
    d.Parse(cut->body.c_str());
    EXPECT_TRUE(d.HasParseError()) << cut->body;

    const std::string token = parseJson(whole->body)["token"].GetString();
    const auto upload = uploadForm(token);
    // Unlike the other faults, a cut upload is stored even though its answer is broken.
    EXPECT_EQ(run.client->Post("/api/computerupload.json?_fault=cut", upload)->status, 200);
    EXPECT_EQ(run.server->storage().uploads().size(), 1u);
}

TEST_F(FaultTest, SlowReplyComesAfterTheDelay) {
    const auto start = std::chrono::steady_clock::now();
    // _delay is in milliseconds: 300 holds the reply at least 300 ms, and then the normal answer
    // comes.
    auto res = signIn("?_fault=slow&_delay=300");
    const auto waited = std::chrono::steady_clock::now() - start;
    expectFault(res, "none");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(FaultTest, StoppingDoesNotWaitForASlowReply) {
    // A 60-second delay on a thread of its own. The 200 ms sleep gives the request time to reach
    // the server before stop.
    std::thread slow([this] { run.client->Get("/api/version/agent_win32?_fault=slow&_delay=60000"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    // stop must return long before the 60-second delay, within 20 seconds.
    run.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Joined only after stop has been timed, so the measurement covers stop alone.
    slow.join();
}

// A held reply answers as soon as it is released, normally; a later one is
// held again.
TEST_F(FaultTest, ReleaseAnswersTheHeldRepliesAndLaterOnesAreHeldAgain) {
    // Holds the next two sign-ins for up to 60 seconds each.
    ASSERT_EQ(run.client->Post("/_faults", form({{"spec", "slow,delay=60000,count=2,path=/api/login_email"}}))->status,
              200);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::promise<httplib::Result> answer;
        std::future<httplib::Result> answered = answer.get_future();
        std::thread held([&] {
            // A separate client with a 60-second read timeout, so it keeps waiting while the reply
            // is held instead of giving up.
            httplib::Client client("127.0.0.1", run.server->port());
            client.set_read_timeout(60, 0);
            answer.set_value(client.Post("/api/login_email", signInForm()));
        });
        // Held once the request has taken its fault (count goes down).
        const std::string left = round == 0 ? "count=1" : "{\"faults\":[]}";
        // Polls /_faults, up to 1000 times 5 ms, until the listing shows the count has dropped. In
        // round 0 that is count=1; in round 1 the rule is used up and the list is empty. The
        // request has then taken its fault and is being held.
        for (int i = 0; i < 1000 && run.client->Get("/_faults")->body.find(left) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Still unanswered after 200 ms, so the reply is really held rather than delayed by
        // chance.
        EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "not held";
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run.client->Post("/_faults/release", "", "text/plain")->status, 200);
        // Release must end the hold at once; waiting out the 60-second delay would fail this
        // 20-second bound.
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        held.join();
        expectFault(answered.get(), "none");
    }
}

TEST_F(FaultTest, RedirectLeadsToTheSameCallWhichThenAnswers) {
    auto res = signIn("?_fault=redirect");
    ASSERT_TRUE(res);
    // A POST gets 307, which keeps the method and body, and a GET gets 302. The target carries
    // _fault=none, so following it is not faulted again.
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(res->get_header_value("Location"), "/api/login_email?_fault=none");

    auto get = run.client->Get("/api/version/agent_win32?x=1&_fault=redirect&y=2");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 302);
    // _fault is removed from where it stood, and _fault=none is appended after the other
    // parameters.
    EXPECT_EQ(get->get_header_value("Location"), "/api/version/agent_win32?x=1&y=2&_fault=none");

    // A client that follows gets the post through, form and all.
    run.client->set_follow_location(true);
    expectFault(signIn("?_fault=redirect"), "none");
}

TEST_F(FaultTest, ControlEndpointSetsCountedFaultsForAPath) {
    auto res = run.client->Post("/_faults", form({{"spec", "500,path=/api/login_email,count=2"}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The reply lists the rule that was set.
    EXPECT_NE(res->body.find("500,path=/api/login_email,count=2"), std::string::npos);

    // A call on another path is not affected by a rule with a path.
    EXPECT_EQ(run.client->Get("/api/version/agent_win32")->status, 200);  // another path
    expectFault(signIn(), "500");
    expectFault(signIn(), "500");
    expectFault(signIn(), "none");  // used up
    // Once count reaches zero, the rule is removed from the listing.
    EXPECT_EQ(run.client->Get("/_faults")->body, "{\"faults\":[]}");
}

TEST_F(FaultTest, ControlEndpointClearsAndRefusesBadSpecs) {
    // A spec without count applies to every matching call until cleared, here two sign-ins in a
    // row.
    ASSERT_EQ(run.client->Post("/_faults", form({{"spec", "badjson"}}))->status, 200);
    expectFault(signIn(), "badjson");
    expectFault(signIn(), "badjson");
    EXPECT_EQ(run.client->Get("/")->status, 200);  // pages are never faulted
    EXPECT_EQ(run.client->Delete("/_faults")->status, 200);
    expectFault(signIn(), "none");

    // Refused specs, in order: an unknown mode, a zero count, a delay above the limit (60000 is
    // accepted elsewhere), a path without a leading slash, and an unknown key.
    for (const char* spec : {"boom", "500,count=0", "slow,delay=999999", "500,path=api", "500,colour=red"}) {
        auto refused = run.client->Post("/_faults", form({{"spec", spec}}));
        EXPECT_EQ(refused->status, 400) << spec;
    }
    auto res = run.client->Post("/_faults", form({{"mode", "500"}}));
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("Missing field 'spec'"), std::string::npos);
    // None of the refused specs left a rule behind.
    EXPECT_TRUE(run.server->faults().rules().empty());
}

TEST_F(FaultTest, FaultsReachEveryServiceCall) {
    // A rule without a path applies to every service call.
    ASSERT_EQ(run.client->Post("/_faults", form({{"spec", "500"}}))->status, 200);
    EXPECT_EQ(run.client->Get("/api/version/agent_win32")->status, 500);
    EXPECT_EQ(run.client->Get("/api/users/1/picture.png")->status, 500);
    EXPECT_EQ(run.client->Get("/me?access_token=x")->status, 500);
    // (a multipart form with no part at all is refused by httplib before any handler)
    EXPECT_EQ(run.client->Post("/api/v1/tickets.json?client=x", form({{"email", "a"}}))->status, 500);
    EXPECT_EQ(run.client->Post("/api/computerupload.json", form({{"apikey", "a"}}))->status, 500);
    EXPECT_EQ(run.client->Post("/api/login_fb", form({{"apikey", "a"}}))->status, 500);
    // The login_success page is not faulted even while a rule for every path is set.
    EXPECT_EQ(run.client->Get("/connect/login_success.html")->status, 200);
}

TEST(RunFaults, OptionsSetFaultsForTheWholeRun) {
    devtest::TempFolder folder;
    auto options = devtest::testOptions(folder.path());
    std::string error;
    // The dereference needs the spec to parse; an empty optional here would be undefined
    // behaviour.
    options.faults.push_back(*parseFaultRule("wrongtype,path=/api/computerupload.json", error));
    devtest::Running run(options);
    // Three calls all get wrongtype, so a rule without count from the options never runs out.
    for (int i = 0; i < 3; ++i) {
        auto res = run.client->Post("/api/computerupload.json", form({{"apikey", API_KEY}}));
        ASSERT_TRUE(res);
        EXPECT_TRUE(parseJson(res->body)["success"].IsString());
    }
    // The rule's path leaves sign-in untouched.
    EXPECT_EQ(run.client->Post("/api/login_email", signInForm())->status, 200);
}

// describeFaultRule writes the mode, then path, count and delay, whatever order the spec used.
// slow without delay gets delay=3000. Refused: an empty spec, a mode in the wrong case, empty
// values, a negative count, a fractional delay and a trailing comma.
TEST(FaultRules, ParseAndDescribe) {
    const struct {
        const char* spec;
        const char* described;  // nullptr: refused
    } cases[] = {
        {"500", "500"},
        {"slow", "slow,delay=3000"},
        {"slow,delay=250,count=3,path=/me", "slow,path=/me,count=3,delay=250"},
        {"drop,path=/api/v1/tickets.json", "drop,path=/api/v1/tickets.json"},
        {"redirect,count=1", "redirect,count=1"},
        {"none", "none"},
        {"", nullptr},
        {"Drop", nullptr},
        {"500,count=", nullptr},
        {"500,count=-1", nullptr},
        {"500,path=", nullptr},
        {"slow,delay=1.5", nullptr},
        {"500,", nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto rule = parseFaultRule(c.spec, error);
        if (c.described) {
            ASSERT_TRUE(rule) << c.spec << ": " << error;
            EXPECT_EQ(describeFaultRule(*rule), c.described);
        } else {
            EXPECT_FALSE(rule) << c.spec;
            // Every refusal must also explain itself in error.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
