/*
 * Builds the Linux advice for a cable port refused for lack of permission: the agent's udev rule
 * first, then whatever serialOpenAdvice says about the serial group.
 */
#include <cerrno>

#include "platform/CableAccess.h"
#include "platform/KnownAdapters.h"
#include "platform/SerialPort.h"

namespace platform {

std::string cableAccessAdvice(const std::string& name, int error) {
    // Any other error number gives an empty string, which means no access advice.
    if (error != EACCES && error != EPERM) return std::string();
    const std::string rule =
        std::string("The agent's udev rule ") + kCableRulesFile +
        " gives the user at the desktop the known dive computer cables: if it is missing, "
        "reinstall the agent's package, then unplug the cable and plug it in again";
    const std::string group = serialOpenAdvice(name, error);
    // With no group advice, the rule stands alone as one sentence.
    return group.empty() ? rule + "." : rule + ". Otherwise: " + group;
}

}  // namespace platform
