#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include "support/TestPaths.h"

namespace {

// Runs the program with standard error on a pseudo-terminal and standard output
// on a pipe; returns what each received.
struct TerminalRun {
    int status = -1;
    std::string out;
    std::string terminal;
};

TerminalRun runOnTerminal(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return {};
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // The pty is standard input, output and error now; output goes back to the pipe.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("SORVANE_LIBDIVECOMPUTER", "/nonexistent/libdivecomputer.so.0", 1);
        std::vector<char*> argv;
        std::vector<std::string> copy{SORVANE_CLI};
        copy.insert(copy.end(), args.begin(), args.end());
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    TerminalRun run;
    char buffer[4096];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        run.terminal.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(CliTerminal, DownloadShowsItsProgressOnTheTerminalOnly) {
    const TerminalRun run = runOnTerminal({"download", "--computer", "SUUNTO EMU"});
    EXPECT_EQ(run.status, 0);
    // The Suunto emulator takes over a second: the line is drawn while it runs.
    EXPECT_THAT(run.terminal, ::testing::HasSubstr("\rDownloading: 0 dives"));
    EXPECT_THAT(run.out, ::testing::StartsWith("<profile udcf='1'>"));
    EXPECT_EQ(run.out.find("Downloading"), std::string::npos);
}

// `login` with the pseudo-terminal as its controlling terminal, the way a
// shell runs it; the test keeps the terminal's other side and its own handle
// on the terminal, so the settings can be read after the program has gone.
class PasswordPrompt : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    void start() {
        std::string pattern = ::testing::TempDir() + "sv-prompt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(echoes()) << "a new terminal echoes";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(master);
            if (login_tty(terminal) != 0) _exit(126);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            // Nothing listens there: a sign-in that gets so far fails at once.
            setenv("SORVANE_API_URL", "http://127.0.0.1:9/api/", 1);
            execl(SORVANE_CLI, SORVANE_CLI, "login", "--email", "ann@example.com",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (master >= 0) close(master);
        if (terminal >= 0) close(terminal);
        master = terminal = -1;
        if (!home.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        }
        home.clear();
        shown.clear();
    }

    bool echoes() const {
        termios now{};
        return tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) != 0;
    }

    // Reads what the program shows until the condition holds on it, or for at
    // most the given time.
    bool readUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) {
                char buffer[256];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // The prompt is up and the echo is off: the program waits for the password.
    void waitForThePrompt() {
        ASSERT_TRUE(readUntil([&] { return shown.find("Password: ") != std::string::npos && !echoes(); },
                              std::chrono::seconds(10)))
            << "shown: '" << shown << "'";
    }

    // The program's end: the exit status or the signal that ended it.
    int waitForTheEnd() {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            readUntil([] { return false; }, std::chrono::milliseconds(10));
        }
        pid = -1;
        readUntil([] { return false; }, std::chrono::milliseconds(50));
        return status;
    }

    std::string home;
    int master = -1;
    int terminal = -1;  // the program's terminal, as the test holds it
    pid_t pid = -1;
    std::string shown;  // what the program wrote on the terminal
};

// Ctrl-C, a hang-up or a kill request while the password is asked must not
// leave the diver's terminal without echo; the program ends by the signal.
TEST_F(PasswordPrompt, EndingSignalsGiveTheEchoBack) {
    struct Case {
        const char* name;
        int signal;
        bool typed;  // sent as the terminal's interrupt character, as Ctrl-C is
    };
    const Case cases[] = {{"Ctrl-C", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(waitForThePrompt());
        if (c.typed) {
            ASSERT_EQ(write(master, "\x03", 1), 1);
        } else {
            kill(pid, c.signal);
        }
        const int status = waitForTheEnd();
        ASSERT_NE(status, -1) << "the program did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_TRUE(echoes());
        stop();
    }
}

TEST_F(PasswordPrompt, ATypedPasswordIsNotShownAndTheEchoComesBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(waitForThePrompt());
    ASSERT_EQ(write(master, "Reef-Pass-4711\n", 15), 15);
    const int status = waitForTheEnd();
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;  // no service there
    EXPECT_TRUE(echoes());
    EXPECT_EQ(shown.find("Reef"), std::string::npos) << shown;
}

}  // namespace
