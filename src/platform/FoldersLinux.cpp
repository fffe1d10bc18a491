/*
 * Finds the user's home folder, the running program's path and the private configuration folder.
 * Environment variables are read first, then the password database or /proc. configFolder builds
 * on homeFolder and creates each missing level with mode 0700.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Folders.h"

namespace platform {

const char kPathSeparator = '/';

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    std::string folder = home ? home : "";
    if (folder.empty()) {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            folder = found->pw_dir;
    }
    if (folder.empty()) return folder;
    // HOME=/home/ann gives "/home/ann/"; a value that already ends in "/" is kept as it is.
    if (folder.back() != kPathSeparator) folder += kPathSeparator;
    return folder;
}

std::string programPath() {
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so n, the count of bytes read, sizes the string.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string exeFolder() {
    return parentFolder(programPath());
}

std::string parentFolder(const std::string& path) {
    const std::size_t pos = path.find_last_of(kPathSeparator);
    // "/usr/bin/agent" gives "/usr/bin". A bare name gives an empty string, and so does "/agent",
    // whose only separator is the first character.
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

namespace {

bool makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st {};
    // errno is tested before stat can change it. An existing folder counts as success; an existing
    // file of that name, or any other mkdir failure, does not.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string configFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to ~/.config.
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const std::string home = homeFolder();
        if (home.empty()) return std::string();
        base = home + ".config";
    }
    if (!makeFolder(base)) return std::string();
    const std::string folder = base + "/SorvaneAgent";
    if (!makeFolder(folder)) return std::string();
    return folder + kPathSeparator;
}

}  // namespace platform
