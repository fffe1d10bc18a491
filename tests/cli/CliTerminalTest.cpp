#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
