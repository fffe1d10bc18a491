#pragma once

// Runs the bridge against the stand-in libdivecomputer: chooses a generation's
// build, writes a scenario file, and reads back the stand-in's trace of every
// handle it made or released.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "computers/libdc_loader.h"
#include "foundation/Logger.h"
#include "support/RunChild.h"
#include "support/TestPaths.h"

extern char** environ;

namespace standin {

// Path of a stand-in build: "0.6", "0.8", "0.9" or "0.6-without-set-data".
inline std::string library(const std::string& generation) {
    // When LIBDC_STANDIN_DIR is unset or empty, the test is marked failed and the path falls back
    // to one under ".".
    const char* folder = std::getenv("LIBDC_STANDIN_DIR");
    if (!folder || !*folder) ADD_FAILURE() << "LIBDC_STANDIN_DIR is not set";
    return std::string(folder ? folder : ".") + "/" + generation + "/libdivecomputer.so.0";
}

inline std::string dataFile(const std::string& name) {
    return std::string(LIBDC_TEST_DATA) + "/" + name;
}

inline std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string uniquePath(const std::string& stem) {
    // The process id and a per-process counter keep names apart. For example, pid 4242 on its
    // second call with "trace.txt" gives TempDir() followed by "libdc_4242_2_trace.txt".
    static int counter = 0;
    return ::testing::TempDir() + "libdc_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
           "_" + stem;
}

inline void setVariable(const char* name, const std::string& value) {
    // An empty value removes the variable instead of setting it to an empty string.
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

// Whether a file is mapped into this process (a loaded library).
inline bool isMapped(const std::string& path) {
    char resolved[4096];
    // A missing file cannot be loaded, so the answer is false. The resolved form is compared
    // because the maps file lists canonical paths.
    if (!realpath(path.c_str(), resolved)) return false;
    return readFile("/proc/self/maps").find(resolved) != std::string::npos;
}

inline bool logHas(const std::string& text) {
    for (const std::string& line : Logger::lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Counts matching lines, not occurrences; a line containing the text twice counts once.
inline int logCount(const std::string& text) {
    int n = 0;
    for (const std::string& line : Logger::lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

using test_child::runChild;

// Chooses the library and the scenario, and traces the stand-in's handles.
class Session {
public:
    // Runs before the bridge is touched. It clears earlier log lines, enables DEBUG so the
    // bridge's messages reach Logger::lines, and resets the cancel flag.
    explicit Session(const std::string& generation, const std::string& scenario = "") {
        Logger::clear();
        Logger::setLogLevel("DEBUG");
        libdc::g_cancel = 0;
        setVariable("SORVANE_LIBDIVECOMPUTER", library(generation));
        tracePath_ = uniquePath("trace.txt");
        setVariable("LIBDC_STANDIN_TRACE", tracePath_);
        setScenario(scenario);
    }
    // Skips removing the scenario file when none was written.
    ~Session() {
        unsetenv("LIBDC_STANDIN_TRACE");
        unsetenv("LIBDC_STANDIN_SCENARIO");
        unsetenv("SORVANE_LIBDIVECOMPUTER");
        std::remove(tracePath_.c_str());
        if (!scenarioPath_.empty()) std::remove(scenarioPath_.c_str());
        Logger::setLogLevel("");
    }
    // Copies are not allowed, since each copy's destructor would remove the same files and
    // variables.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // An empty text plays the stand-in's built-in scenario.
    void setScenario(const std::string& text) {
        if (text.empty()) {
            unsetenv("LIBDC_STANDIN_SCENARIO");
            return;
        }
        scenarioPath_ = uniquePath("scenario.txt");
        std::ofstream(scenarioPath_) << text;
        setVariable("LIBDC_STANDIN_SCENARIO", scenarioPath_);
    }

    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        // The trace file is reread on every call, so counts cover everything traced so far. A
        // missing trace gives no lines.
        std::istringstream in(readFile(tracePath_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int traced(const std::string& prefix) const {
        const auto lines = trace();
        // Only a match at the start of a line counts.
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    // Index of the first trace line starting with the prefix, -1 when none.
    int firstTraced(const std::string& prefix) const {
        const auto lines = trace();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    }

private:
    std::string tracePath_;
    std::string scenarioPath_;
};

}  // namespace standin
