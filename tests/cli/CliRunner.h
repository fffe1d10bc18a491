/*
 * Spawns a program with posix_spawn, wiring three pipes to its standard input, output and error,
 * and returns its exit status with both outputs; countOf counts matches in such text. The
 * environment is the test's own with every key named in env dropped, then the non-empty values
 * added, so an empty value unsets a variable. Input is written and its pipe closed first, then
 * poll drains both output pipes until each reaches end-of-file, and only then is the child reaped
 * with waitpid.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

struct CliResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with extra environment variables (an empty value removes the
// variable) and standard input from `input`; collects both outputs.
inline CliResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {},
                            const std::string& input = "") {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The key is the text before the first '='; an entry is dropped whenever env names its
        // key, including keys env only means to remove.
        if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // envp and argv point into envStrings and argStrings, which must stay alive and unchanged
    // until posix_spawn returns.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // A failed pipe returns a default result: status -1 and empty outputs.
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child keeps only descriptors 0, 1 and 2; if it kept in[1], its standard input would
    // never reach end-of-file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while out[1] or err[1] stayed open here, the reads below
    // would never see end-of-file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    CliResult result;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // The (void)! discards the write result; closing in[1] afterwards gives the child end-of-file
    // on standard input.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Closed slots carry fd -1; POLLHUP is included so the final read returns 0 and the
            // slot is closed and counted off.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search restarts one past the last match, so overlaps count: countOf("aaa", "aa") is 2;
    // an empty what matches at every position, giving size + 1.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
