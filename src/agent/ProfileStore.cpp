#include "agent/ProfileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <libconfig.h++>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"
#include "platform/Folders.h"

// What the store knows of its file.
struct profile_store::State {
    std::mutex lock;
    std::unique_ptr<libconfig::Config> conf = std::make_unique<libconfig::Config>();
    bool loaded = false;
    std::string path;           // the file `conf` was read from
    platform::FileStamp stamp;  // that file as it was then
    bool damaged = false;       // a damaged file could not be moved aside: never replace it
    std::string unusable;       // why the path holds no profile file at all (a folder, a pipe...)
    std::vector<std::string> setAside;
};

namespace {

using profile_store::State;

// The profile as last read from (or written to) its file, and the lock that
// guards it. Other agent processes of the user change the file too: every
// operation first compares the file with `stamp` and reads it again when it
// changed, and every change is made under the lock file shared by all of them,
// on the newest content.

std::string lockFile(const std::string& config) {
    return config + ".lock";
}

std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Moves a profile that cannot be parsed out of the way, so that the next write
// does not replace what the diver may still recover from it.
bool setAside(State& p, const std::string& path, const std::string& reason) {
    const std::string base = path + ".bad-" + localStamp();
    for (int n = 1; n < 100; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        bool exists = false;
        if (platform::renameNew(path, target, &exists)) {
            chmod(target.c_str(), 0600);
            SV_LOG("WARNING",
                   "The profile %s could not be read (%s); it was kept as %s and a new one started",
                   path.c_str(), reason.c_str(), target.c_str());
            p.setAside.push_back(target);
            return true;
        }
        if (!exists) break;
    }
    SV_LOG("ERROR", "The profile %s could not be read (%s) nor moved aside; it is left as it is",
           path.c_str(), reason.c_str());
    return false;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

std::string notAFile(const std::string& path, mode_t mode) {
    return "The profile " + path + " is " + kindOf(mode) +
           ", not a file: move it out of the way and start again";
}

// Why a profile that is there cannot be opened, with what the diver can do.
std::string cannotOpen(const std::string& path, int error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return notAFile(path, st.st_mode);
        if (error == EACCES || error == EPERM) {
            if (st.st_uid != geteuid()) {
                const passwd* owner = getpwuid(st.st_uid);
                const std::string name = owner ? owner->pw_name : "user " + std::to_string(st.st_uid);
                // A sudo run that kept HOME leaves it so.
                return "The profile " + path + " is owned by " + name + ": run `sudo chown $USER " + path +
                       "`";
            }
            char mode[8] = {};
            std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
            return "The profile " + path + " is not readable (mode " + mode + "): fix its mode: chmod 600 " +
                   path;
        }
    }
    return "The profile " + path + " cannot be opened (" + std::strerror(error) + "): fix it and start again";
}

// Opens the profile for reading. A profile that is there but cannot be opened
// (its mode, its owner), or is anything but a regular file (a folder, a pipe
// that would block every read, a socket), is refused with `unusable` set:
// only a missing one reads as empty.
std::FILE* openProfile(const std::string& path, std::string& unusable) {
    unusable.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) unusable = cannotOpen(path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        unusable = notAFile(path, st.st_mode);
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (!file) close(fd);
    return file;
}

// The text of an entry: a number or a flag typed by hand without quotes reads
// as the text the agent would have written; any other kind has none.
std::optional<std::string> textOf(const libconfig::Setting& setting) {
    switch (setting.getType()) {
        case libconfig::Setting::TypeString:
            return std::string(setting.c_str());
        case libconfig::Setting::TypeInt:
            return std::to_string(static_cast<int>(setting));
        case libconfig::Setting::TypeInt64:
            return std::to_string(static_cast<long long>(setting));
        case libconfig::Setting::TypeBoolean:
            return std::string(static_cast<bool>(setting) ? "true" : "false");
        default:
            return std::nullopt;
    }
}

bool isRecordFlag(const std::string& name) {
    const std::string base = "isPending";
    return name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
           name.find_first_not_of("0123456789", base.size()) == std::string::npos;
}

// Why an entry of the parsed file cannot be told (a fraction, a list, a group;
// a record flag that is neither "true" nor "false"); empty when all can. Such a
// profile is kept aside like one that cannot be parsed: read as if the entry
// were missing, the next write would lose what it stood for.
std::string untellableEntry(const libconfig::Config& conf) {
    const libconfig::Setting& root = conf.getRoot();
    for (int i = 0; i < root.getLength(); ++i) {
        const libconfig::Setting& entry = root[i];
        const std::string name = entry.getName() ? entry.getName() : "";
        const std::string where = "'" + name + "' at line " + std::to_string(entry.getSourceLine());
        const std::optional<std::string> text = textOf(entry);
        if (!text) return where + " is not a text, a whole number or true/false";
        if (isRecordFlag(name) && *text != "true" && *text != "false")
            return where + " is neither \"true\" nor \"false\"";
    }
    return std::string();
}

// Reads the file again; the caller holds the profile's lock and the lock file.
void reload(State& p, const std::string& path) {
    auto fresh = std::make_unique<libconfig::Config>();
    p.damaged = false;
    std::FILE* file = openProfile(path, p.unusable);
    if (!p.unusable.empty()) {
        SV_LOG("ERROR", "%s", p.unusable.c_str());
        p.damaged = true;
        p.stamp = platform::stampOf(path);
    } else if (!file) {
        // Missing: start empty.
        p.stamp = platform::stampOf(path);
    } else {
        p.stamp = platform::stampOf(fileno(file));
        std::string reason;
        try {
            fresh->read(file);
            std::fclose(file);
            file = nullptr;
            reason = untellableEntry(*fresh);
        } catch (const libconfig::ParseException& e) {
            std::fclose(file);
            reason = std::string(e.getError()) + " at line " + std::to_string(e.getLine());
        } catch (const libconfig::ConfigException&) {
            // Its bytes could not be read: never taken for an empty profile.
            if (file) std::fclose(file);
            fresh = std::make_unique<libconfig::Config>();
            p.unusable = "The profile " + path + " could not be read: fix it and start again";
            SV_LOG("ERROR", "%s", p.unusable.c_str());
            p.damaged = true;
        }
        if (!reason.empty()) {
            fresh = std::make_unique<libconfig::Config>();
            p.damaged = !setAside(p, path, reason);
            p.stamp = platform::stampOf(path);
        }
    }
    p.conf = std::move(fresh);
    p.path = path;
    p.loaded = true;
}

// Whether `conf` still holds what the file at `path` holds.
bool upToDate(const State& p, const std::string& path) {
    return p.loaded && p.path == path && platform::stampOf(path) == p.stamp;
}

// Brings `conf` up to date with the file; the caller holds the profile's lock.
void refresh(State& p, const std::string& path) {
    if (upToDate(p, path)) return;
    platform::FileLock shared(lockFile(path));
    reload(p, path);
}

// Why this thread's last profile edit was not written; empty after one that was.
thread_local std::string t_editError;

// Temporary files of writers that died before their rename. Only called under
// the lock file, which every writer holds while its temporary file exists.
void removeLeftovers(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // mkstemp's six characters, nothing else.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string leftover = folder + "/" + name;
        struct stat st {};
        if (lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            unlink(leftover.c_str()) == 0)
            SV_LOG("INFO", "Removed %s, left by a writer that ended before it was done", leftover.c_str());
    }
    closedir(dir);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte as two lower-case digits followed by one blank.
std::string toHexPairs(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0f];
        text += ' ';
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Hexadecimal numbers separated by white space, up to the first that cannot be
// read; each gives its lowest eight bits.
std::string fromHexNumbers(const std::string& text) {
    std::string bytes;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || hexValue(text[i]) < 0) break;
        unsigned value = 0;
        for (; i < text.size() && hexValue(text[i]) >= 0; ++i)
            value = ((value << 4) | static_cast<unsigned>(hexValue(text[i]))) & 0xff;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The text of a protected entry turned back; empty when it cannot be.
std::string unseal(const std::string& text, const std::string& name) {
    if (text.empty()) return std::string();
    return platform::unprotectData(fromHexNumbers(text), name).value_or(std::string());
}

// Runs `read` on the profile brought up to date with its file.
template <typename Read>
auto readCurrent(State& p, const std::string& path, Read read) {
    std::lock_guard<std::mutex> guard(p.lock);
    refresh(p, path);
    return read(*p.conf);
}

}  // namespace

ProfileStore& ProfileStore::current() {
    // Never destroyed: other modules' static objects use it until the end.
    static ProfileStore* store = new ProfileStore;
    return *store;
}

std::string ProfileStore::homeProfilePath() {
    return platform::homeFolder() + ".SorvaneAgent.cfg";
}

ProfileStore::ProfileStore() : state_(std::make_unique<State>()) {}

ProfileStore::ProfileStore(std::string path)
    : fixedPath_(std::move(path)), state_(std::make_unique<State>()) {}

ProfileStore::~ProfileStore() = default;

std::string ProfileStore::path() const {
    return fixedPath_.empty() ? homeProfilePath() : fixedPath_;
}

void ProfileStore::load() {
    State& p = *state_;
    std::lock_guard<std::mutex> guard(p.lock);
    const std::string path = this->path();
    platform::FileLock shared(lockFile(path));
    reload(p, path);
}

std::vector<std::string> ProfileStore::takeSetAside() {
    State& p = *state_;
    std::lock_guard<std::mutex> guard(p.lock);
    refresh(p, path());
    std::vector<std::string> paths;
    paths.swap(p.setAside);
    return paths;
}

bool ProfileStore::isProtectedText(const std::string& text) {
    return platform::isProtectedBlob(fromHexNumbers(text));
}

ProfileStore::Edit::Edit(libconfig::Config& conf) : conf_(conf) {}

std::string ProfileStore::Edit::read(const std::string& name) const {
    try {
        const libconfig::Setting& root = conf_.getRoot();
        if (!root.exists(name)) return std::string();
        return textOf(root[name.c_str()]).value_or(std::string());
    } catch (const libconfig::ConfigException&) {
        return std::string();
    }
}

bool ProfileStore::Edit::has(const std::string& name) const {
    try {
        return conf_.getRoot().exists(name);
    } catch (const libconfig::ConfigException&) {
        return false;
    }
}

std::vector<std::string> ProfileStore::Edit::names() const {
    std::vector<std::string> out;
    const libconfig::Setting& root = conf_.getRoot();
    for (int i = 0; i < root.getLength(); ++i)
        if (const char* name = root[i].getName()) out.emplace_back(name);
    return out;
}

std::string ProfileStore::Edit::readSecure(const std::string& name) const {
    return unseal(read(name), name);
}

void ProfileStore::Edit::write(const std::string& name, const std::string& value) {
    try {
        libconfig::Setting& root = conf_.getRoot();
        if (root.exists(name)) {
            libconfig::Setting& setting = root[name.c_str()];
            // The same value again leaves the file alone: with kept uploads in
            // it, each rewrite of the profile costs the caller a while.
            if (setting.getType() == libconfig::Setting::TypeString && value == setting.c_str()) return;
            if (setting.getType() == libconfig::Setting::TypeString) {
                setting = value;
            } else {
                // Typed by hand as a number or a flag: written back as text.
                root.remove(name.c_str());
                root.add(name, libconfig::Setting::TypeString) = value;
            }
        } else {
            root.add(name, libconfig::Setting::TypeString) = value;
        }
        changed_ = true;
    } catch (const libconfig::ConfigException&) {
        // A bad name, or an entry of another type: nothing changes.
    }
}

bool ProfileStore::Edit::remove(const std::string& name) {
    try {
        libconfig::Setting& root = conf_.getRoot();
        if (!root.exists(name)) return false;
        root.remove(name.c_str());
        changed_ = true;
        return true;
    } catch (const libconfig::ConfigException&) {
        return false;
    }
}

bool ProfileStore::Edit::writeSecure(const std::string& name, const std::string& value) {
    const std::optional<std::string> blob = platform::protectData(value, name);
    if (!blob) return false;
    write(name, toHexPairs(*blob));
    return true;
}

std::string ProfileStore::lastError() const {
    return t_editError;
}

std::string ProfileStore::problem() {
    State& p = *state_;
    std::lock_guard<std::mutex> guard(p.lock);
    refresh(p, path());
    return p.unusable;
}

bool ProfileStore::edit(const std::function<void(Edit&)>& change) {
    State& p = *state_;
    std::lock_guard<std::mutex> guard(p.lock);
    t_editError.clear();
    const std::string path = this->path();
    platform::FileLock exclusive(lockFile(path));
    if (!exclusive.locked()) {
        // Without the lock, processes that write at once lose each other's changes.
        t_editError = "The profile cannot be changed: " + exclusive.problem();
        SV_LOG("ERROR", "%s", t_editError.c_str());
        return false;
    }
    if (!upToDate(p, path)) reload(p, path);
    Edit edit(*p.conf);
    try {
        change(edit);
    } catch (...) {
        p.loaded = false;  // drop what the change did so far
        throw;
    }
    if (!edit.changed_) return true;
    if (p.damaged) {
        p.loaded = false;  // the change is not kept: the next read starts from the file again
        t_editError = !p.unusable.empty() ? p.unusable
                                          : "The profile " + path + " could not be read and is kept as it is";
        SV_LOG("ERROR", "Profile not written: %s", t_editError.c_str());
        return false;
    }
    removeLeftovers(path);
    libconfig::Config& conf = *p.conf;
    std::string error;
    // A crash or a full disk mid-write must not cost the diver the profile.
    const bool written = platform::replaceFile(
        path,
        [&conf](std::FILE* file) {
            conf.write(file);
            return true;
        },
        0600, &error);
    if (written) {
        p.stamp = platform::stampOf(path);
    } else {
        // Dropped: what the caller reports as not done must not reach the file
        // with some later write.
        p.loaded = false;
        t_editError = "The profile " + path + " could not be written (" + error + ")";
        SV_LOG("ERROR", "Profile not written: %s", error.c_str());
    }
    return written;
}

void ProfileStore::write(const std::string& name, const std::string& value) {
    edit([&](Edit& edit) { edit.write(name, value); });
}

std::string ProfileStore::read(const std::string& name) {
    return readCurrent(*state_, path(), [&](libconfig::Config& conf) { return Edit(conf).read(name); });
}

std::vector<std::string> ProfileStore::names() {
    return readCurrent(*state_, path(), [](libconfig::Config& conf) { return Edit(conf).names(); });
}

void ProfileStore::writeSecure(const std::string& name, const std::string& value) {
    edit([&](Edit& edit) { edit.writeSecure(name, value); });
}

std::string ProfileStore::readSecure(const std::string& name) {
    return unseal(read(name), name);
}
