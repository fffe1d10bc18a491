#include "platform/CableAccess.h"

#include "platform/KnownAdapters.h"
#include "platform/SerialPort.h"

namespace platform {

std::string cableAccessAdvice(const std::string& name, int error) {
    const std::string group = serialOpenAdvice(name, error);
    if (group.empty()) return group;
    return std::string("The agent's udev rule ") + kCableRulesFile +
           " gives the user at the desktop the known dive computer cables: if it is missing, reinstall the "
           "agent's package, then unplug the cable and plug it in again. Otherwise: " +
           group;
}

}  // namespace platform
