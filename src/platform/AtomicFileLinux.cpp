/*
 * Implements atomic file writes on Linux. writeTemporary fills a uniquely named file beside the
 * target and fsyncs it. replaceFile then renames it over the target, while createFile hard-links
 * it so an existing file is never replaced. renameNew uses the same link-then-unlink step, and
 * each successful name change is followed by an fsync of the folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Folders.h"

namespace platform {

namespace {

void setError(std::string* error, const char* what, int code) {
    if (error) *error = std::string(what) + ": " + std::strerror(code);
}

// The rename (or link) is only durable once the folder entry itself is on disk.
void syncFolderOf(const std::string& path) {
    std::string folder = parentFolder(path);
    // When parentFolder gives nothing, a path starting with the separator lies in the root folder
    // and any other in the current one.
    if (folder.empty()) folder = path.find(kPathSeparator) == 0 ? "/" : ".";
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is skipped; the name change itself has already happened.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A new private temporary file beside `path`, filled by `fill` and flushed to
// disk; its name goes to `tempPath`. Removed again on any failure.
bool writeTemporary(const std::string& path, const std::function<bool(std::FILE*)>& fill, unsigned mode,
                    std::string& tempPath, std::string* error) {
    std::vector<char> name(path.begin(), path.end());
    const char suffix[] = ".tmp.XXXXXX";
    // mkostemp rewrites the six Xs in place, so the name must be a writable, zero-ended buffer:
    // "/a/b.json" becomes "/a/b.json.tmp." plus six generated characters.
    name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminating zero
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, "Unable to create temporary file", errno);
        return false;
    }
    tempPath = name.data();
    // From here the stream owns the descriptor, and only fclose closes it.
    std::FILE* file = fdopen(fd, "w");
    if (!file) {
        setError(error, "Unable to open temporary file", errno);
        close(fd);
        unlink(tempPath.c_str());
        return false;
    }
    // The mode is set with fchmod, so the umask does not change it.
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    int code = ok ? 0 : errno;
    // Each step runs only while all before it succeeded, and the first failure's code is the one
    // reported; a fill that gives up counts as EIO.
    if (ok && !fill(file)) {
        ok = false;
        code = EIO;
    }
    if (ok && (std::fflush(file) != 0 || std::ferror(file))) {
        ok = false;
        code = errno ? errno : EIO;
    }
    // The data reaches the disk before any name points at it.
    if (ok && fsync(fd) != 0) {
        ok = false;
        code = errno;
    }
    // fclose always runs to free the stream; its failure counts only when nothing failed earlier.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        setError(error, "Unable to write temporary file", code);
        unlink(tempPath.c_str());
    }
    return ok;
}

}  // namespace

bool replaceFile(const std::string& path, const std::function<bool(std::FILE*)>& fill, unsigned mode,
                 std::string* error) {
    std::string tempPath;
    if (!writeTemporary(path, fill, mode, tempPath, error)) return false;
    if (rename(tempPath.c_str(), path.c_str()) != 0) {
        setError(error, "Unable to replace file", errno);
        unlink(tempPath.c_str());
        return false;
    }
    syncFolderOf(path);
    return true;
}

bool replaceFile(const std::string& path, const std::string& content, unsigned mode, std::string* error) {
    return replaceFile(
        path,
        [&content](std::FILE* file) {
            return std::fwrite(content.data(), 1, content.size(), file) == content.size();
        },
        mode, error);
}

bool createFile(const std::string& path, const std::string& content, unsigned mode, bool* exists,
                std::string* error) {
    if (exists) *exists = false;
    std::string tempPath;
    const auto fill = [&content](std::FILE* file) {
        return std::fwrite(content.data(), 1, content.size(), file) == content.size();
    };
    if (!writeTemporary(path, fill, mode, tempPath, error)) return false;
    // link() never replaces an existing name, unlike rename().
    const bool linked = link(tempPath.c_str(), path.c_str()) == 0;
    // errno is read before unlink can change it.
    const int code = errno;
    // On success the content lives on under `path`, so the temporary name is dropped either way.
    unlink(tempPath.c_str());
    if (!linked) {
        if (exists) *exists = code == EEXIST;
        setError(error, "Unable to create file", code);
        return false;
    }
    syncFolderOf(path);
    return true;
}

bool renameNew(const std::string& from, const std::string& to, bool* exists) {
    if (exists) *exists = false;
    // link() refuses an existing name; the old name goes only once the new one is there.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (exists) *exists = errno == EEXIST;
        return false;
    }
    unlink(from.c_str());
    syncFolderOf(to);
    return true;
}

void failWritesPastSizeLimit() {
    // With SIGXFSZ ignored, such a write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform
