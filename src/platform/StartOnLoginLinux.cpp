/*
 * Keeps the tray agent's XDG autostart entry: it finds the autostart folder from XDG_CONFIG_HOME
 * or the home folder, and either writes a desktop entry that launches the given program or removes
 * one that carries the marker line. updateStartOnLogin does all the work, and the helpers above it
 * serve it. It removes an entry only when isOurs finds the marker in it. It writes one only when
 * no file exists, creates any missing folders first, and hands the write to createFile so that a
 * file appearing meanwhile is kept.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/StartOnLogin.h"

namespace platform {

namespace {

// Marks the entries this agent wrote: only those are removed again.
constexpr char kOwnMark[] = "X-SorvaneAgent-Autostart=true";

std::string autostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const std::string home = homeFolder();
    if (home.empty()) return std::string();
    // No separator is added here, so the home folder's value must end with its own slash for the
    // path to be right.
    return home + ".config/autostart";
}

// Builds the folder chain from the top down by recursing on the parent first; an existing path
// counts as success only when it is a directory, and an empty path fails and ends the recursion.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (!makeFolders(parentFolder(path))) return false;
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// One argument of an Exec line: quoted when it holds a reserved character,
// with the escapes of the desktop-entry format, whose string values escape
// backslashes once more; '%' is a field code and doubles.
std::string execArgument(const std::string& program) {
    // Any one reserved character quotes the whole argument: "/opt/my app/agent" becomes "\"/opt/my
    // app/agent\"" with the quotes written into the file.
    bool quote = false;
    for (char c : program)
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) quote = true;
    std::string out;
    for (char c : program) {
        // Doubled whether or not the argument is quoted: "/x%y" becomes "/x%%y".
        if (c == '%') {
            out += "%%";
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            // Inside quotes, one backslash is escaped for the quoting and doubled again for the
            // string value, so "/a$b" appears in the file as "/a\\$b", and a single backslash
            // becomes four.
            out += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
        } else {
            out += c;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

bool isOurs(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // A file that cannot be read yields no lines, so it counts as not ours and is left alone.
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line == kOwnMark) return true;
    }
    return false;
}

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

std::string startOnLoginFile() {
    const std::string folder = autostartFolder();
    return folder.empty() ? std::string() : folder + "/sorvane-agent.desktop";
}

StartOnLoginChange updateStartOnLogin(bool enable, const std::string& program, std::string* error) {
    const std::string file = startOnLoginFile();
    if (file.empty()) {
        setError(error, "no home folder for the autostart entry");
        return StartOnLoginChange::Failed;
    }
    struct stat info;
    // lstat does not follow a symbolic link, so a link (even a dangling one) counts as an existing
    // entry and is never overwritten.
    const bool exists = lstat(file.c_str(), &info) == 0;
    if (!enable) {
        if (!exists || !isOurs(file)) return StartOnLoginChange::None;
        if (unlink(file.c_str()) != 0) {
            setError(error, "cannot remove " + file + ": " + std::strerror(errno));
            return StartOnLoginChange::Failed;
        }
        return StartOnLoginChange::Removed;
    }
    // Kept whatever the entry says, marker or not.
    if (exists) return StartOnLoginChange::Kept;
    // An empty or relative path is refused because the entry's Exec line is built from this path.
    if (program.empty() || program[0] != '/') {
        setError(error, "the program's path is not known");
        return StartOnLoginChange::Failed;
    }
    if (!makeFolders(autostartFolder())) {
        setError(error, "cannot create " + autostartFolder() + ": " + std::strerror(errno));
        return StartOnLoginChange::Failed;
    }
    const std::string entry = std::string("[Desktop Entry]\n") +
                              "Type=Application\n"
                              "Name=SorvaneAgent\n"
                              "Comment=Uploads the dives of your dive computer to Sorvane\n"
                              "Exec=" +
                              execArgument(program) +
                              "\n"
                              "Icon=sorvane-agent\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n" +
                              kOwnMark + "\n";
    bool already = false;
    // Created whole or not at all; one the user made meanwhile wins.
    if (!createFile(file, entry, 0644, &already, error))
        return already ? StartOnLoginChange::Kept : StartOnLoginChange::Failed;
    return StartOnLoginChange::Written;
}

}  // namespace platform
