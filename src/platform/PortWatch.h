#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One device event: a port (or USB device) came or went.
struct PortEvent {
    bool removed = false;
    // Its device file ("/dev/ttyUSB0"), as the port list names it; empty when it has none.
    std::string node;
};

// Tells when serial ports (and USB devices, which some dive computers are)
// come and go, from the system's device events, so that nobody has to look at
// the port list on a timer.
class PortWatch {
public:
    virtual ~PortWatch() = default;

    // What runs after each burst of events, with the burst's events in order.
    using Changed = std::function<void(const std::vector<PortEvent>&)>;

    // Starts watching the ports of this device tree (see listSerialPorts).
    // `changed` runs on the watch's own thread; it must hand the work to its
    // own thread. Null when the system cannot tell such events here, with the
    // reason in `why`.
    static std::unique_ptr<PortWatch> start(const std::string& sysfsRoot, const std::string& devRoot,
                                            Changed changed, std::string* why);
};

}  // namespace platform
