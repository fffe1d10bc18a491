/*
 * Lists serial ports and USB dive computers by reading sysfs directly, and holds naturalLess and
 * knownAdapterDescription, which the udev listing shares. listSerialPortsSysfs takes the names
 * under class/tty and skips those without a device link or on the "platform" bus. For each
 * remaining port, describe walks up the resolved device path to find the USB ids and names.
 * listSerialPorts uses the udev listing whenever udevUsable allows it, and this reader otherwise.
 */
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "foundation/Logger.h"
#include "platform/KnownAdapters.h"
#include "platform/PortEnumeration.h"

namespace platform {

namespace {

// Reads only the first line, with trailing whitespace stripped. A missing or unreadable attribute
// gives an empty string, which callers treat as unknown.
std::string readAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    if (!in || !std::getline(in, value)) return std::string();
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    // Empty when the path does not resolve, e.g. a dangling link.
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Description of the adapter behind a tty's device folder: the USB device is the
// nearest ancestor with idVendor/idProduct, the USB interface the one below it.
std::string describe(const std::string& deviceDir, const std::string& sysfsRoot, PortEntry& entry) {
    std::string dir = deviceDir;
    std::string interfaceDir;
    // Each step cuts the last path component, so the walk stops at the sysfs root at the latest.
    // The caller resolves that root with realPath, so both paths have the same form.
    while (dir.size() > sysfsRoot.size()) {
        // For ".../1-1/1-1:1.0/ttyUSB0", the walk passes ttyUSB0, then records 1-1:1.0 as the
        // interface, then finds the ids on 1-1.
        if (exists(dir + "/idVendor") && exists(dir + "/idProduct")) {
            entry.vendorId = lower(readAttribute(dir + "/idVendor"));
            entry.productId = lower(readAttribute(dir + "/idProduct"));
            const std::string known = knownAdapterDescription(entry.vendorId, entry.productId);
            // A table match wins over the device's own strings, so the port gets the name the
            // support lists use.
            if (!known.empty()) return known;
            const std::string product = readAttribute(dir + "/product");
            const std::string interface =
                interfaceDir.empty() ? std::string() : readAttribute(interfaceDir + "/interface");
            // Product "USB Serial" with interface "Port A" gives "USB Serial - Port A". When the
            // two are equal, or one is missing, the one present is used.
            if (!product.empty() && !interface.empty() && interface != product)
                return product + " - " + interface;
            return product.empty() ? interface : product;
        }
        // Recorded on the way up, so it is the interface just below the USB device found later.
        if (exists(dir + "/bInterfaceNumber")) interfaceDir = dir;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return std::string();
}

// Subsystem of the device a tty hangs off; newer kernels put "serial-base" port
// devices between the tty and its controller.
std::string busOf(std::string device) {
    std::string subsystem = baseName(realPath(device + "/subsystem"));
    // The separator check stops the climb once the path has no separator left.
    while (subsystem == "serial-base" && device.find('/') != std::string::npos) {
        device = device.substr(0, device.find_last_of('/'));
        subsystem = baseName(realPath(device + "/subsystem"));
    }
    return subsystem;
}

}  // namespace

// Runs of digits compare as numbers: leading zeros are dropped, a shorter run is smaller, and runs
// of equal length compare as text. For ttyUSB2 against ttyUSB10, "2" has fewer digits than "10",
// so ttyUSB2 comes first.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // An all-zero run such as "00" becomes empty, so it equals "0".
            const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ei, j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i, ++j;
        }
    }
    // When every compared part is equal, the string with fewer characters left is smaller. Equal
    // remainders give false both ways, which keeps the order strict.
    return a.size() - i < b.size() - j;
}

std::string knownAdapterDescription(const std::string& vendorId, const std::string& productId) {
    // Lower-cased so that upper-case ids still match the table's lower-case hex.
    const std::string v = lower(vendorId), p = lower(productId);
    for (const KnownAdapter& k : kKnownAdapters)
        if (v == k.vendor && p == k.product) return k.description;
    return std::string();
}

std::vector<UsbComputerEntry> listUsbComputers(const std::string& sysfsRoot) {
    std::vector<UsbComputerEntry> found;
    const std::string devices = sysfsRoot + "/bus/usb/devices";
    // A missing USB device folder means no computers, not an error.
    DIR* dir = opendir(devices.c_str());
    if (!dir) return found;
    // Entries without ids read as empty strings, which match no table row, so "." and ".." need no
    // skipping.
    while (const dirent* entry = readdir(dir)) {
        const std::string device = devices + "/" + entry->d_name;
        const std::string vendor = lower(readAttribute(device + "/idVendor"));
        const std::string product = lower(readAttribute(device + "/idProduct"));
        for (const UsbDiveComputer& known : kUsbDiveComputers)
            if (vendor == known.vendor && product == known.product)
                found.push_back({std::string(known.hid ? "usbhid:" : "usb:") + vendor + ":" + product, known.name});
    }
    closedir(dir);
    // Sorted by connection string, so the result does not depend on readdir's order. Two identical
    // computers give two equal entries.
    std::sort(found.begin(), found.end(),
              [](const UsbComputerEntry& a, const UsbComputerEntry& b) { return a.connection < b.connection; });
    return found;
}

std::vector<PortEntry> listSerialPortsSysfs(const std::string& sysfsRoot, const std::string& devRoot) {
    const std::string classDir = sysfsRoot + "/class/tty";
    DIR* dir = opendir(classDir.c_str());
    if (!dir) {
        const int error = errno;
        // errno is saved first because logging may change it.
        SV_LOG("INFO", "Failed to read %s", classDir.c_str());
        SV_THROW("ERROR", "Error listing serial ports - Error code : %d", error);
    }
    std::vector<std::string> ttys;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ttys.emplace_back(entry->d_name);
    }
    closedir(dir);
    // Sorted before the device checks, so the ports come out in natural name order.
    std::sort(ttys.begin(), ttys.end(), naturalLess);

    // The tray lists the ports every second: most ttys are virtual consoles
    // without a device, which one stat tells, before the costlier realpath.
    const std::string root = realPath(sysfsRoot);
    std::vector<PortEntry> ports;
    for (const std::string& tty : ttys) {
        const std::string link = classDir + "/" + tty + "/device";
        struct stat info;
        // stat follows the link, so a dangling device link is skipped as well.
        if (stat(link.c_str(), &info) != 0) continue;  // virtual consoles and pseudo-terminals have no device
        const std::string device = realPath(link);
        if (device.empty()) continue;
        if (busOf(device) == "platform") continue;  // built-in UARTs, mostly not wired to anything
        PortEntry entry;
        entry.name = devRoot + "/" + tty;
        // describe also writes the vendor and product ids into entry.
        entry.description = describe(device, root, entry);
        ports.push_back(std::move(entry));
    }
    return ports;
}

std::vector<PortEntry> listSerialPorts(const std::string& sysfsRoot, const std::string& devRoot) {
    return udevUsable(sysfsRoot, devRoot) ? listSerialPortsUdev() : listSerialPortsSysfs(sysfsRoot, devRoot);
}

}  // namespace platform
