#pragma once
// Runs a disabled test of the test program in a child process of its own, for
// what is built once per process (the supported-computer list, the settings).
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_child {

// Runs one disabled test of this program (or of a copy of it at `program`) in a
// child process with changed variables ("NAME=value" sets, "NAME=" removes);
// returns its exit status.
inline int runChild(const std::string& test, const std::vector<std::string>& changes,
                    std::string program = "/proc/self/exe") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const std::string& c : changes) changed |= c.substr(0, c.find('=')) == name;
        if (!changed) env.push_back(entry);
    }
    for (const std::string& c : changes)
        if (c.back() != '=') env.push_back(c);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test, disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_child
