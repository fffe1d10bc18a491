#pragma once

#include <string>

namespace platform {

// The system's own text for one of its error numbers (errno on Linux), for
// example "No such file or directory".
std::string errorText(int error);

// What failed followed by the system's text: describeError("Cannot open
// /dev/ttyUSB0", ENOENT) gives "Cannot open /dev/ttyUSB0: No such file or
// directory".
std::string describeError(const std::string& what, int error);

}  // namespace platform
