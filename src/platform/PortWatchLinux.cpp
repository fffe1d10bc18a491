#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/PortEnumeration.h"
#include "platform/PortWatch.h"

namespace platform {

namespace {

// udev's monitor on the tty subsystem, read by a thread that sleeps in poll()
// until udev or the destructor wakes it.
class UdevPortWatch : public PortWatch {
public:
    UdevPortWatch(udev* context, udev_monitor* monitor, int wake, Changed changed)
        : context_(context), monitor_(monitor), wake_(wake), changed_(std::move(changed)) {
        thread_ = std::thread([this] { run(); });
    }

    ~UdevPortWatch() override {
        const std::uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        close(wake_);
        udev_monitor_unref(monitor_);
        udev_unref(context_);
    }

private:
    void run() {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            // One plugging is one or more events: read them all, tell once.
            std::vector<PortEvent> events;
            while (udev_device* device = udev_monitor_receive_device(monitor_)) {
                PortEvent event;
                const char* action = udev_device_get_action(device);
                event.removed = action && std::strcmp(action, "remove") == 0;
                const char* node = udev_device_get_devnode(device);
                if (!node) node = udev_device_get_property_value(device, "DEVNAME");
                if (node) event.node = node;
                events.push_back(std::move(event));
                udev_device_unref(device);
            }
            if (!events.empty()) changed_(events);
        }
    }

    udev* context_;
    udev_monitor* monitor_;
    int wake_;
    Changed changed_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<PortWatch> PortWatch::start(const std::string& sysfsRoot, const std::string& devRoot,
                                            Changed changed, std::string* why) {
    if (!udevUsable(sysfsRoot, devRoot, why)) return nullptr;
    auto refuse = [why](const char* reason) -> std::unique_ptr<PortWatch> {
        if (why) *why = reason;
        return nullptr;
    };
    udev* context = udev_new();
    if (!context) return refuse("udev cannot be used");
    // "udev": the events after udev's rules have run, so the device's
    // properties and its permissions are in place when we look.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // Serial ports, and USB devices: some dive computers are USB devices themselves.
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor) udev_monitor_unref(monitor);
        udev_unref(context);
        return refuse("udev's device events cannot be received");
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return refuse("no event descriptor for the port watch");
    }
    return std::make_unique<UdevPortWatch>(context, monitor, wake, std::move(changed));
}

}  // namespace platform
