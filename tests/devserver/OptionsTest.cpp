#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "Options.h"
#include "TestServer.h"

namespace {

// Sets (or, given nullptr, removes) the password variable for one test.
class PasswordVariable {
public:
    explicit PasswordVariable(const char* value) {
        if (const char* old = std::getenv(PASSWORD_VARIABLE)) saved_ = old;
        if (value) {
            setenv(PASSWORD_VARIABLE, value, 1);
        } else {
            unsetenv(PASSWORD_VARIABLE);
        }
    }
    ~PasswordVariable() {
        if (saved_) {
            setenv(PASSWORD_VARIABLE, saved_->c_str(), 1);
        } else {
            unsetenv(PASSWORD_VARIABLE);
        }
    }

private:
    std::optional<std::string> saved_;
};

OptionsOutcome parse(std::vector<std::string> args, ServerOptions& options, std::string& message) {
    return parseOptions(args, options, message);
}

TEST(Options, DefaultsServeLoopbackWithTheExampleKeys) {
    ServerOptions o;
    std::string message;
    ASSERT_EQ(parse({}, o, message), OptionsOutcome::Run) << message;
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 8642);
    EXPECT_EQ(o.apiKey, "Rk8wNpLm2XcYt5Hd");
    EXPECT_EQ(o.ticketClientKey, "Pe9hWq2LmZt6YbKr3NcVsD");
    EXPECT_TRUE(o.databasePath.empty());
}

TEST(Options, EveryOptionIsRead) {
    ServerOptions o;
    std::string message;
    ASSERT_EQ(parse({"--listen",
                     "127.0.0.2:0",
                     "--db=/tmp/x.sqlite",
                     "--user",
                     "a@b.c:p:w",
                     "--user=d@e.f:q",
                     "--api-key",
                     "ABCDEFGHijklmn12",
                     "--ticket-client-key",
                     "ABCDEFGHIJKLMNOPQRSTU1",
                     "--fb-app-id",
                     "123456789012345",
                     "--agent-version",
                     "20150101",
                     "--session-lifetime",
                     "60",
                     "--fault",
                     "slow,delay=10",
                     "--fault",
                     "none",
                     "--quiet"},
                    o, message),
              OptionsOutcome::Run)
        << message;
    EXPECT_EQ(o.host, "127.0.0.2");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.databasePath, "/tmp/x.sqlite");
    ASSERT_EQ(o.accounts.size(), 2u);
    EXPECT_EQ(o.accounts[0].email, "a@b.c");
    EXPECT_EQ(o.accounts[0].password, "p:w");
    EXPECT_EQ(o.accounts[1].password, "q");
    EXPECT_EQ(o.apiKey, "ABCDEFGHijklmn12");
    EXPECT_EQ(o.ticketClientKey, "ABCDEFGHIJKLMNOPQRSTU1");
    EXPECT_EQ(o.facebookAppId, "123456789012345");
    EXPECT_EQ(o.agentVersion, "20150101");
    EXPECT_EQ(o.sessionLifetime, 60);
    ASSERT_EQ(o.faults.size(), 1u);  // "none" adds nothing
    EXPECT_EQ(o.faults[0].delayMs, 10);
    EXPECT_TRUE(o.quiet);
}

TEST(Options, ListenAddresses) {
    const struct {
        std::vector<std::string> args;
        bool runs;
        const char* host;
        int port;
    } cases[] = {
        {{"--listen", "localhost:8080"}, true, "127.0.0.1", 8080},
        {{"--listen", "[::1]:0"}, true, "::1", 0},
        {{"--listen", "127.9.9.9:65535"}, true, "127.9.9.9", 65535},
        {{"--listen", "0.0.0.0:80"}, false, "", 0},
        {{"--listen", "192.168.1.4:80"}, false, "", 0},
        {{"--listen", "[::]:80"}, false, "", 0},
        {{"--listen", "example.com:80"}, false, "", 0},
        {{"--listen", "0.0.0.0:80", "--allow-non-loopback"}, true, "0.0.0.0", 80},
        {{"--listen", "127.0.0.1:65536"}, false, "", 0},
        {{"--listen", "127.0.0.1:-1"}, false, "", 0},
        {{"--listen", "127.0.0.1"}, false, "", 0},
        {{"--listen", "::1:80"}, false, "", 0},
        {{"--listen", ":80"}, false, "", 0},
        {{"--listen"}, false, "", 0},
    };
    for (const auto& c : cases) {
        ServerOptions o;
        std::string message;
        const auto outcome = parse(c.args, o, message);
        EXPECT_EQ(outcome == OptionsOutcome::Run, c.runs) << c.args.back() << ": " << message;
        if (c.runs && outcome == OptionsOutcome::Run) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
        } else {
            EXPECT_FALSE(message.empty());
        }
    }
}

TEST(Options, NonLoopbackRefusalSaysHowToAllowIt) {
    ServerOptions o;
    std::string message;
    ASSERT_EQ(parse({"--listen", "0.0.0.0:80"}, o, message), OptionsOutcome::Error);
    EXPECT_NE(message.find("not a loopback address"), std::string::npos);
    EXPECT_NE(message.find("--allow-non-loopback"), std::string::npos);
}

TEST(Options, BadValuesAreRefused) {
    PasswordVariable none(nullptr);
    const std::vector<std::vector<std::string>> refused = {
        {"--api-key", "short"},
        {"--api-key", "Rk8wNpLm2XcYt5H!"},
        {"--ticket-client-key", "Rk8wNpLm2XcYt5Hd"},
        {"--fb-app-id", "12345"},
        {"--agent-version", ""},
        {"--session-lifetime", "0"},
        {"--session-lifetime", "1h"},
        {"--user", "diver@example.com"},
        {"--user", "diver:secret"},
        {"--user", "diver@example.com:"},
        {"--user", "di ver@example.com:x"},
        {"--fault", "explode"},
        {"--db", ""},
        {"--quiet=yes"},
        {"--seed", "/nonexistent/seed.txt"},
        {"--frobnicate"},
    };
    for (const auto& args : refused) {
        ServerOptions o;
        std::string message;
        EXPECT_EQ(parse(args, o, message), OptionsOutcome::Error) << args[0] << " " << args.back();
        EXPECT_FALSE(message.empty());
    }
}

TEST(Options, RefusalNeverEchoesAPassword) {
    ServerOptions o;
    std::string message;
    ASSERT_EQ(parse({"--user", "hunter2secret"}, o, message), OptionsOutcome::Error);
    EXPECT_EQ(message.find("hunter2secret"), std::string::npos) << message;
}

TEST(Options, PasswordFromAFileOrTheEnvironment) {
    devtest::TempFolder folder;
    const std::string file = folder.path() + "/password";
    const std::string missing = folder.path() + "/no-such-file";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* fileText;     // nullptr: no file
        const char* environment;  // nullptr: unset
        std::vector<std::string> passwords;
        const char* message;  // part of the error, when refused
    } cases[] = {
        {"file", {"--user", "a@b.c", "--password-file", file}, "s3cret\n", nullptr, {"s3cret"}, ""},
        {"file's first line only",
         {"--password-file=" + file, "--user=a@b.c"},
         "s3:cr et\r\nsecond line\n",
         nullptr,
         {"s3:cr et"},
         ""},
        {"file without a line end", {"--user", "a@b.c", "--password-file", file}, "x", nullptr, {"x"}, ""},
        {"environment", {"--user", "a@b.c"}, nullptr, "from-env", {"from-env"}, ""},
        {"file before environment",
         {"--user", "a@b.c", "--password-file", file},
         "from-file\n",
         "from-env",
         {"from-file"},
         ""},
        {"shared by every --user EMAIL",
         {"--user", "a@b.c", "--user", "d@e.f:own", "--user", "g@h.i"},
         nullptr,
         "shared",
         {"shared", "own", "shared"},
         ""},
        {"missing file",
         {"--user", "a@b.c", "--password-file", missing},
         nullptr,
         "from-env",
         {},
         "cannot read the password file '"},
        {"folder",
         {"--user", "a@b.c", "--password-file", folder.path()},
         nullptr,
         nullptr,
         {},
         "cannot read the password file '"},
        {"empty file", {"--user", "a@b.c", "--password-file", file}, "", nullptr, {}, "empty first line"},
        {"empty first line",
         {"--user", "a@b.c", "--password-file", file},
         "\nx\n",
         nullptr,
         {},
         "empty first line"},
        {"neither", {"--user", "a@b.c"}, nullptr, nullptr, {}, "SORVANE_DEVSERVER_PASSWORD"},
        {"empty variable", {"--user", "a@b.c"}, nullptr, "", {}, "--password-file FILE"},
        {"file nobody needs",
         {"--user", "a@b.c:own", "--password-file", file},
         "x\n",
         nullptr,
         {},
         "no --user EMAIL without a password"},
        {"file twice",
         {"--user", "a@b.c", "--password-file", file, "--password-file", file},
         "x\n",
         nullptr,
         {},
         "given twice"},
        {"file without a name",
         {"--user", "a@b.c", "--password-file="},
         nullptr,
         "x",
         {},
         "needs a file name"},
        {"no address", {"--user", "hunter2secret"}, nullptr, "x", {}, "EMAIL or EMAIL:PASSWORD"},
    };
    for (const auto& c : cases) {
        std::remove(file.c_str());
        if (c.fileText) std::ofstream(file, std::ios::binary) << c.fileText;
        PasswordVariable variable(c.environment);
        ServerOptions o;
        std::string message;
        const auto outcome = parse(c.args, o, message);
        if (c.passwords.empty()) {
            EXPECT_EQ(outcome, OptionsOutcome::Error) << c.name;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << c.name << ": " << message;
            continue;
        }
        ASSERT_EQ(outcome, OptionsOutcome::Run) << c.name << ": " << message;
        ASSERT_EQ(o.accounts.size(), c.passwords.size()) << c.name;
        for (std::size_t i = 0; i < c.passwords.size(); ++i)
            EXPECT_EQ(o.accounts[i].password, c.passwords[i]) << c.name << " #" << i;
    }
}

TEST(Options, HelpGivesTheUsage) {
    ServerOptions o;
    std::string message;
    EXPECT_EQ(parse({"--help"}, o, message), OptionsOutcome::Help);
    EXPECT_NE(message.find("--listen HOST:PORT"), std::string::npos);
}

TEST(Options, SeedFileAddsAccountsAndNamesTheBadLine) {
    devtest::TempFolder folder;
    const std::string good = folder.path() + "/good.txt", bad = folder.path() + "/bad.txt";
    std::ofstream(good) << "# divers\n\ndiver@example.com:secret\r\n  buddy@example.com:a:b\n";
    std::ofstream(bad) << "diver@example.com:secret\nnot an account\n";
    ServerOptions o;
    std::string message;
    ASSERT_EQ(parse({"--seed", good, "--user", "c@d.e:f"}, o, message), OptionsOutcome::Run) << message;
    ASSERT_EQ(o.accounts.size(), 3u);
    EXPECT_EQ(o.accounts[0].email, "diver@example.com");
    EXPECT_EQ(o.accounts[0].password, "secret");
    EXPECT_EQ(o.accounts[1].email, "buddy@example.com");
    EXPECT_EQ(o.accounts[1].password, "a:b");
    ServerOptions o2;
    ASSERT_EQ(parse({"--seed", bad}, o2, message), OptionsOutcome::Error);
    EXPECT_NE(message.find("bad.txt:2:"), std::string::npos) << message;
}

TEST(Options, LoopbackAndUrlHosts) {
    for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopbackAddress(host)) << host;
    for (const char* host : {"0.0.0.0", "128.0.0.1", "::", "localhost", "", "::ffff:10.0.0.1", "1.2.3.4.5"})
        EXPECT_FALSE(isLoopbackAddress(host)) << host;
    EXPECT_EQ(urlHost("::1"), "[::1]");
    EXPECT_EQ(urlHost("0.0.0.0"), "127.0.0.1");
    EXPECT_EQ(urlHost("127.0.0.1"), "127.0.0.1");
}

}  // namespace
