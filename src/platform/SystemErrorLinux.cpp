#include <cstring>

#include "platform/SystemError.h"

namespace platform {

namespace {

// strerror_r comes in two kinds: glibc's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* pick(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* pick(int rc, const char* buffer) {
    return rc == 0 ? buffer : nullptr;
}

}  // namespace

std::string errorText(int error) {
    // strerror is not thread-safe; the worker and the windows both report errors.
    char buffer[256] = "";
    const char* text = pick(strerror_r(error, buffer, sizeof buffer), buffer);
    if (text && *text) return text;
    return "Unknown error " + std::to_string(error);
}

std::string describeError(const std::string& what, int error) {
    return what + ": " + errorText(error);
}

}  // namespace platform
