#pragma once

#include <string>

namespace platform {

// An exclusive lock shared by every process of the user that opens the same
// lock file; held from construction to destruction. The file is created on
// demand (0600) and never removed: removing it would let two processes hold
// "the" lock on two different files.
class FileLock {
public:
    // Waits while another holder has the lock; with `wait` false it gives up
    // at once instead, and busy() tells that apart from a broken lock file.
    explicit FileLock(const std::string& path, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False when the lock file cannot be opened or locked (no lock is held).
    bool locked() const { return fd_ >= 0; }
    // Why not, in words that say how to mend it; empty while locked.
    const std::string& problem() const { return problem_; }
    // True when a lock that was not to wait found it held by another.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
    std::string problem_;
};

// What identifies one version of a file on disk: a file replaced through a
// rename, or changed in place, gets another stamp.
struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modifiedNs = 0, changedNs = 0;

    bool operator==(const FileStamp& other) const;
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

FileStamp stampOf(const std::string& path);
// The stamp of an open file.
FileStamp stampOf(int fd);

}  // namespace platform
