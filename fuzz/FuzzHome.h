#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A temporary home folder for the whole process, with the protection key
// fixed, so that protected entries sealed once (in the corpus) open in every
// run. HOME and XDG_CONFIG_HOME point into it; it is removed at exit (not
// after a crash: scripts/fuzz gives the fuzzers a TMPDIR of their own). Without
// TMPDIR it goes to /dev/shm when there is one: every profile write is flushed
// to disk.
class FuzzHome {
public:
    static const FuzzHome& instance() {
        static const FuzzHome home;
        return home;
    }

    std::string profile() const { return home_ + "/.SorvaneAgent.cfg"; }
    const std::string& home() const { return home_; }

    FuzzHome(const FuzzHome&) = delete;
    FuzzHome& operator=(const FuzzHome&) = delete;

private:
    FuzzHome() {
        namespace fs = std::filesystem;
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/sorvane-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        home_ = root_ + "/home";
        const std::string config = root_ + "/config";
        fs::create_directories(home_);
        fs::create_directories(config + "/SorvaneAgent");
        const std::string key = config + "/SorvaneAgent/protection.key";
        {
            std::ofstream out(key, std::ios::binary);
            out << "the fixed key of the fuzz corpus";  // 32 bytes
        }
        chmod(key.c_str(), 0600);
        chmod((config + "/SorvaneAgent").c_str(), 0700);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    ~FuzzHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string root_;
    std::string home_;
};
