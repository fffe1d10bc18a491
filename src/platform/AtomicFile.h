#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace platform {

// Writes the file through `fill` so that a crash, a kill or a full disk leaves
// either the old content or the new one at `path`, never a mix: the data goes
// into a temporary file in the same folder, is flushed to disk, and is then
// renamed over `path`. The new file gets `mode`. `fill` returns false to give
// up; the old file then stays as it was. On failure `error` (if given) gets a
// short reason.
bool replaceFile(const std::string& path, const std::function<bool(std::FILE*)>& fill, unsigned mode = 0600,
                 std::string* error = nullptr);
bool replaceFile(const std::string& path, const std::string& content, unsigned mode = 0600,
                 std::string* error = nullptr);

// Creates the file with the whole content at once, only if nothing exists at
// `path`: readers never see it partly written, and of two racing creators
// exactly one succeeds. False when the file already exists (`exists` set) or
// anything fails.
bool createFile(const std::string& path, const std::string& content, unsigned mode, bool* exists = nullptr,
                std::string* error = nullptr);

// Gives the file at `from` the name `to`, only if nothing exists there yet
// (`exists` set when something does). False on any failure; `from` then stays.
bool renameNew(const std::string& from, const std::string& to, bool* exists = nullptr);

// Makes a write past the file-size limit (ulimit -f) fail with EFBIG, as one
// on a full disk does, instead of ending the process with SIGXFSZ. Each
// program calls it once at its start.
void failWritesPastSizeLimit();

}  // namespace platform
