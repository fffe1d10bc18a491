#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Tells when serial ports (and USB devices, which some dive computers are)
// come and go, from the system's device events, so that nobody has to look at
// the port list on a timer.
class PortWatch {
public:
    virtual ~PortWatch() = default;

    // Starts watching the ports of this device tree (see listSerialPorts).
    // `changed` runs on the watch's own thread after each burst of events;
    // it must hand the work to its own thread. Null when the system cannot
    // tell such events here, with the reason in `why`.
    static std::unique_ptr<PortWatch> start(const std::string& sysfsRoot, const std::string& devRoot,
                                            std::function<void()> changed, std::string* why);
};

}  // namespace platform
