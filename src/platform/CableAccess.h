#pragma once

#include <string>

namespace platform {

// What gives the user the port of a known cable, for an open of `name` that
// failed with the given error number: the system's rule for the known cables,
// then the serial devices' group. Empty when the error is not about access.
std::string cableAccessAdvice(const std::string& name, int error);

}  // namespace platform
