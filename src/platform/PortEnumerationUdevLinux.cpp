/*
 * Lists serial ports from udev's device database, and decides whether that database may be used
 * for a given device tree. Each tty in the enumeration is opened as a udev device. It is dropped
 * when it has no device node, no parent with a subsystem, or a "platform" bus. The rest become
 * PortEntry values through describe, which prefers udev properties over the USB device's sysfs
 * attributes. unique_ptr with UdevFree owns the udev handles, so they are released on every return
 * and throw.
 */
#include <libudev.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "foundation/Logger.h"
#include "platform/PortEnumeration.h"

namespace platform {

namespace {

// One deleter for the three handle types; overload resolution picks the matching unref.
struct UdevFree {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Subsystem of the device a tty hangs off; newer kernels put "serial-base" port
// devices between the tty and its controller.
std::string busOf(udev_device* device) {
    std::string subsystem = text(udev_device_get_subsystem(device));
    // The climb takes no references of its own and stops at a null parent, which gives an empty
    // subsystem.
    while (subsystem == "serial-base" && (device = udev_device_get_parent(device)))
        subsystem = text(udev_device_get_subsystem(device));
    return subsystem;
}

// udev's properties, which its rules fill from the USB descriptors; the
// attributes of the USB device when the database has none for the tty.
PortEntry describe(udev_device* tty, udev_device* parent) {
    PortEntry entry;
    entry.name = text(udev_device_get_devnode(tty));
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    // The tty's property wins. The attribute of `from` is read only when the property is missing
    // or empty, and a null `from` leaves the value empty.
    auto property = [&](const char* key, const char* attribute, udev_device* from) {
        std::string value = text(udev_device_get_property_value(tty, key));
        if (value.empty() && from) value = text(udev_device_get_sysattr_value(from, attribute));
        return value;
    };
    entry.vendorId = lower(property("ID_VENDOR_ID", "idVendor", usb));
    entry.productId = lower(property("ID_MODEL_ID", "idProduct", usb));
    entry.serial = property("ID_SERIAL_SHORT", "serial", usb);
    entry.driver = text(udev_device_get_property_value(tty, "ID_USB_DRIVER"));
    // Without the udev property, the driver is taken from the USB interface, or from the direct
    // parent for a port that is not USB.
    if (entry.driver.empty()) entry.driver = text(udev_device_get_driver(interface ? interface : parent));

    // Same order as the sysfs reader: the table description first, then the product and interface
    // strings joined as "product - interface".
    entry.description = knownAdapterDescription(entry.vendorId, entry.productId);
    if (entry.description.empty() && usb) {
        const std::string product = text(udev_device_get_sysattr_value(usb, "product"));
        const std::string name = interface ? text(udev_device_get_sysattr_value(interface, "interface")) : "";
        if (!product.empty() && !name.empty() && name != product)
            entry.description = product + " - " + name;
        else
            entry.description = product.empty() ? name : product;
    }
    return entry;
}

}  // namespace

bool udevUsable(const std::string& sysfsRoot, const std::string& devRoot, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // Any root other than the system's own is refused, so callers reading another tree get the
    // sysfs reader.
    if (sysfsRoot != "/sys" || devRoot != "/dev")
        return refuse("the device tree is " + sysfsRoot + " and " + devRoot + ", not the system's");
    // udevd keeps its state in /run/udev; a umockdev test bed stands in for it.
    struct stat st {};
    const char* testbed = getenv("UMOCKDEV_DIR");
    // A non-empty UMOCKDEV_DIR skips the /run/udev check.
    if (!(testbed && *testbed) && stat("/run/udev", &st) != 0)
        return refuse("there is no /run/udev, udev does not run here");
    return true;
}

std::vector<PortEntry> listSerialPortsUdev() {
    std::unique_ptr<udev, UdevFree> context(udev_new());
    if (!context) SV_THROW("ERROR", "Error listing serial ports - udev cannot be used");
    std::unique_ptr<udev_enumerate, UdevFree> scan(udev_enumerate_new(context.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0)
        SV_THROW("ERROR", "Error listing serial ports - udev cannot be used");
    // The negative errno libudev returns is reported as a positive code.
    const int error = udev_enumerate_scan_devices(scan.get());
    if (error < 0) SV_THROW("ERROR", "Error listing serial ports - Error code : %d", -error);

    std::vector<PortEntry> ports;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(scan.get())) {
        std::unique_ptr<udev_device, UdevFree> tty(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        // Entries without a device node cannot be opened as ports, so they are left out.
        if (!tty || !udev_device_get_devnode(tty.get())) continue;
        // Virtual consoles and pseudo-terminals have no device behind them.
        udev_device* parent = udev_device_get_parent(tty.get());
        if (!parent || !udev_device_get_subsystem(parent)) continue;
        if (busOf(parent) == "platform") continue;  // built-in UARTs, mostly not wired to anything
        ports.push_back(describe(tty.get(), parent));
    }
    // Sorted by name with naturalLess, so both listings give the same order.
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return naturalLess(a.name, b.name); });
    return ports;
}

}  // namespace platform
