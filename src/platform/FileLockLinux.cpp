/*
 * Takes a per-user exclusive lock with flock() on a file opened without following symbolic links,
 * and builds version stamps of files from stat data. The constructor either keeps the open
 * descriptor, which holds the lock until the destructor closes it, or leaves it at -1 with advice
 * in problem_. lockProblem looks at the path with lstat to turn an errno into that advice. Stamps
 * taken by path and by descriptor go through one converter, so they compare alike.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileLock.h"

namespace platform {

namespace {

// Falls back to the numeric id when the password database has no entry, e.g. "user 1001".
std::string ownerName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
    return "user " + std::to_string(uid);
}

// What stands in the way of the lock file, and what the user can do about it.
std::string lockProblem(const std::string& path, int code) {
    const std::string start = "the lock file " + path + " cannot be used: ";
    struct stat st {};
    // lstat rather than stat, so a symbolic link is reported as a link and not as its target,
    // which open refused through O_NOFOLLOW.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return start + "it is a folder: remove it";
        if (S_ISLNK(st.st_mode)) return start + "it is a symbolic link: remove it";
        if (!S_ISREG(st.st_mode)) return start + "it is not a regular file: remove it";
        if (st.st_uid != geteuid())
            return start + "it is owned by " + ownerName(st.st_uid) + ": remove it or fix its owner";
    }
    // When the path is absent or looks usable, only the errno text is given.
    return start + std::strerror(code);
}

}  // namespace

FileLock::FileLock(const std::string& path, bool wait) {
    // O_CREAT makes the file on first use with mode 0600 less the umask. O_CLOEXEC keeps child
    // programs from inheriting the descriptor, and with it the lock.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem_ = lockProblem(path, errno);
        return;
    }
    int rc;
    // A signal during a waiting flock makes it fail with EINTR; retrying keeps that from being
    // reported as a broken lock file.
    do {
        rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Only the non-waiting form can fail with EWOULDBLOCK, so busy_ is set only when wait was
    // false.
    if (rc != 0 && errno == EWOULDBLOCK) {
        busy_ = true;
        problem_ = "the lock file " + path + " is held by another program or thread";
        close(fd);
        return;
    }
    if (rc != 0) {
        problem_ = lockProblem(path, errno);
        close(fd);
        return;
    }
    // Stored last, so locked() turns true only after flock succeeded.
    fd_ = fd;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool FileStamp::operator==(const FileStamp& other) const {
    if (exists != other.exists) return false;
    // Two missing files compare equal whatever their other fields hold.
    if (!exists) return true;
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

namespace {

FileStamp fromStat(const struct stat& st) {
    FileStamp s;
    s.exists = true;
    s.device = static_cast<unsigned long long>(st.st_dev);
    s.inode = static_cast<unsigned long long>(st.st_ino);
    s.size = static_cast<unsigned long long>(st.st_size);
    s.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.changedNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

}  // namespace

FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FileStamp{};
    return fromStat(st);
}

FileStamp stampOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return FileStamp{};
    return fromStat(st);
}

}  // namespace platform
