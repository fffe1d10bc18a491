// The program itself, run as a child: start-up line, a sign-in, clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "TestServer.h"
#include "support/TestPaths.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// The program with this process's environment, less any password variable, plus
// the given "NAME=VALUE" entries.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    const std::string dropped = std::string(PASSWORD_VARIABLE) + "=";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind(dropped, 0) != 0) envp.push_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(DEVSERVER_EXE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(DEVSERVER_EXE, argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Text from the descriptor until a line end, the end of output or the deadline.
std::string readLine(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        line += c;
    }
    return line;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

int waitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(Program, PrintsItsAddressAnswersASignInAndStopsCleanly) {
    devtest::TempFolder folder;
    std::ofstream(folder.path() + "/password") << "secret\n";
    Child c = spawn({"--listen", "127.0.0.1:0", "--user", "diver@example.com", "--password-file",
                     folder.path() + "/password", "--db", folder.path() + "/db.sqlite"});
    const std::string line = readLine(c.out, std::chrono::seconds(30));
    const std::string prefix = "sorvane-devserver listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.back(), '/');
    const int port = std::stoi(line.substr(prefix.size()));
    EXPECT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/api/login_email", devtest::form({{"apikey", devtest::API_KEY},
                                                              {"email", "diver@example.com"},
                                                              {"password", "secret"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string token = devtest::parseJson(res->body)["token"].GetString();

    kill(c.pid, SIGTERM);
    EXPECT_EQ(waitExit(c.pid), 0);
    const std::string requests = readAll(c.err);
    EXPECT_NE(requests.find("POST /api/login_email 200"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("secret"), std::string::npos);
    EXPECT_EQ(requests.find(token), std::string::npos);
    EXPECT_EQ(readAll(c.out), "");  // one line, nothing else
    close(c.out);
    close(c.err);
}

// The password from the environment; the service's address as the agent's own
// client names it, and by its alias.
TEST(Program, TakesThePasswordFromTheEnvironment) {
    Child c = spawn({"--listen", "127.0.0.1:0", "--quiet", "--user", "diver@example.com"},
                    {std::string(PASSWORD_VARIABLE) + "=Reef pass:4711"});
    const std::string line = readLine(c.out, std::chrono::seconds(30));
    ASSERT_NE(line.find("listening on http://127.0.0.1:"), std::string::npos) << line << readAll(c.err);
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        httplib::Client client(host, port);
        auto res = client.Post("/api/login_email", devtest::form({{"apikey", devtest::API_KEY},
                                                                  {"email", "diver@example.com"},
                                                                  {"password", "Reef pass:4711"}}));
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host << ": " << res->body;
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(waitExit(c.pid), 0);
    close(c.out);
    close(c.err);
}

TEST(Program, RequestLogLeavesOutQueries) {
    Child c = spawn({"--listen", "127.0.0.1:0"});
    const std::string line = readLine(c.out, std::chrono::seconds(30));
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Get("/me?access_token=EAABsecrettoken"));
    kill(c.pid, SIGINT);
    EXPECT_EQ(waitExit(c.pid), 0);
    const std::string requests = readAll(c.err);
    EXPECT_NE(requests.find("GET /me 400"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("secrettoken"), std::string::npos);
    close(c.out);
    close(c.err);
}

TEST(Program, RefusesBadOptionsWithAMessage) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, 2, "not a loopback address"},
        {{"--bogus"}, 2, "unknown option"},
        {{"--user", "diver@example.com", "--password-file", "/nonexistent/password"},
         2,
         "cannot read the password file '/nonexistent/password'"},
        {{"--user", "diver@example.com"}, 2, "SORVANE_DEVSERVER_PASSWORD"},
        {{"--listen", "127.0.0.1:0", "--db", "/nonexistent-folder/x/db.sqlite"},
         1,
         "cannot open the database"},
    };
    for (const auto& t : cases) {
        Child c = spawn(t.args);
        EXPECT_EQ(waitExit(c.pid), t.code) << t.args[0];
        const std::string err = readAll(c.err);
        EXPECT_NE(err.find(t.message), std::string::npos) << err;
        EXPECT_EQ(readAll(c.out), "");
        close(c.out);
        close(c.err);
    }
}

TEST(Program, HelpExitsWithZero) {
    Child c = spawn({"--help"});
    EXPECT_EQ(waitExit(c.pid), 0);
    EXPECT_NE(readAll(c.out).find("Usage: sorvane-devserver"), std::string::npos);
    close(c.out);
    close(c.err);
}

}  // namespace
