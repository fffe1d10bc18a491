/*
 * Builds lookup tables from the support lists of the libdivecomputer, Suunto and Mares drivers. It
 * uses them to find where a chosen driver's computer is connected, to autodetect a plugged-in
 * cable or USB computer, and to create the driver object. addList fills four maps keyed by make or
 * driver code: the records, the adapter descriptions, a USB computer's label and the OR of the
 * transports. Serial ports come from the platform listing under the sysfs and dev roots given at
 * construction, and USB computers from the sysfs listing.
 */
#include "computers/ComputerFactory.h"

#include <algorithm>
#include <mutex>

#include "computers/ComputerLibdc.h"
#include "computers/ComputerMares.h"
#include "computers/ComputerSuunto.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "platform/PortEnumeration.h"
#include "platform/PortWatch.h"

const char* const kLibdcMissingHint =
    "More dive computer models become available with libdivecomputer: see \"Adding libdivecomputer\" in the "
    "README.";

namespace {

// The loader's message reaches the log once per run, however many factories
// are built.
std::once_flag g_libdcMessageLogged;

}  // namespace

ComputerFactory::ComputerFactory(std::string sysfs, std::string dev)
    : sysfsRoot(std::move(sysfs)), devRoot(std::move(dev)) {
    // Without libdivecomputer the agent still serves its own drivers.
    try {
        // Loaded first, so its records come before the own drivers' under each make. A throw
        // leaves libdcError set and the factory with the Suunto and Mares entries only.
        addList(*ComputerLibdc::support());
    } catch (const std::exception& e) {
        libdcError = e.what();
        // call_once logs the first factory's error only; later factories still keep their own
        // libdcError.
        std::call_once(g_libdcMessageLogged, [this] {
            SV_LOG("WARNING", "libdivecomputer models unavailable: %s", libdcError.c_str());
        });
    }
    addList(*ComputerSuunto::support());
    addList(*ComputerMares::support());
}

ComputerFactory::~ComputerFactory() = default;

void ComputerFactory::addList(const std::vector<ComputerSupport>& list) {
    for (const ComputerSupport& record : list) {
        computers[record.make].push_back(record);
        // Descriptions are appended, not merged, so a driver listed in several records gets every
        // record's ports, duplicates included.
        auto& ports = driverPorts[record.driver];
        ports.insert(ports.end(), record.ports.begin(), record.ports.end());
        // One label per driver: a later USB record of the same driver replaces the earlier one.
        if (record.transports & (TRANSPORT_USBHID | TRANSPORT_USB)) driverUsbLabels[record.driver] = record.label();
        driverTransports[record.driver] |= record.transports;
    }
}

void ComputerFactory::enumeratePorts(std::vector<std::string>& ports,
                                     std::vector<std::string>& descriptions) {
    for (const platform::PortEntry& entry : platform::listSerialPorts(sysfsRoot, devRoot)) {
        SV_LOG("DEBUG", "Port is named : '%s'", entry.name.c_str());
        ports.push_back(entry.name);
        descriptions.push_back(entry.description);
        SV_LOG("DEBUG", "Port is friendly-named : '%s'", entry.description.c_str());
    }
}

std::string ComputerFactory::detectConnectedDevice(const std::string& driver) {
    SV_LOG("INFO", "Checking for interesting ports for %s", driver.c_str());
    // A computer that is a USB device itself is its own connection.
    if (const auto usb = driverUsbLabels.find(driver); usb != driverUsbLabels.end()) {
        // A USB computer in the system's listing wins over any serial port.
        for (const platform::UsbComputerEntry& computer : usbComputers()) {
            if (computer.name != usb->second) continue;
            SV_LOG("INFO", "Found the %s as %s", computer.name.c_str(), computer.connection.c_str());
            return computer.connection;
        }
    }
    SV_LOG("INFO", "Using sysfs");
    std::vector<std::string> ports, descriptions;
    enumeratePorts(ports, descriptions);
    // operator[] gives an unknown driver an empty list, so it falls through to the throw below.
    const std::vector<std::string>& candidates = driverPorts[driver];
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SV_LOG("INFO", "Checking port %s - %s", ports[i].c_str(), descriptions[i].c_str());
        for (const std::string& candidate : candidates) {
            SV_LOG("DEBUG", "Comparing '%s' with '%s' : %d", descriptions[i].c_str(), candidate.c_str(),
                   candidate.compare(descriptions[i]));
            // A NO_PORT_NEEDED candidate ends the search as soon as it is reached, even when a
            // later port's description would have matched. The loop after this one covers the case
            // with no serial ports at all.
            if (candidate == NO_PORT_NEEDED) return NO_PORT_NEEDED;
            if (candidate == descriptions[i]) return ports[i];
        }
    }
    SV_LOG("DEBUG", "Checking if a computer without port is ok...");
    for (const std::string& candidate : candidates) {
        SV_LOG("DEBUG", "Checking '%s'", candidate.c_str());
        if (candidate == NO_PORT_NEEDED) return NO_PORT_NEEDED;
    }
    SV_LOG("INFO", "No interesting port found !");
    SV_THROW("ERROR", "Not found");
}

std::string ComputerFactory::portlessConnection(const std::string& driver) {
    const auto ports = driverPorts.find(driver);
    // Example: ports {"NO PORT NEEDED"} gives NO_PORT_NEEDED. An empty list, or one with a real
    // adapter, falls through to the transports.
    if (ports != driverPorts.end() && !ports->second.empty() &&
        std::all_of(ports->second.begin(), ports->second.end(),
                    [](const std::string& port) { return port == NO_PORT_NEEDED; }))
        return NO_PORT_NEEDED;
    const auto transports = driverTransports.find(driver);
    // A driver that can use a serial cable, or that is unknown, has no portless connection and
    // gets an empty string. So does one with neither USB transport, such as a Bluetooth-only
    // driver.
    if (transports == driverTransports.end() || (transports->second & TRANSPORT_SERIAL)) return std::string();
    if (!(transports->second & (TRANSPORT_USBHID | TRANSPORT_USB))) return std::string();
    // A computer found in the USB listing under the driver's label gives its connection. Otherwise
    // the driver gets "usbhid" when it has that transport, else "usb": USBHID|BLE, for example,
    // gives "usbhid".
    if (const auto usb = driverUsbLabels.find(driver); usb != driverUsbLabels.end()) {
        for (const platform::UsbComputerEntry& computer : usbComputers()) {
            if (computer.name != usb->second) continue;
            SV_LOG("INFO", "Found the %s as %s", computer.name.c_str(), computer.connection.c_str());
            return computer.connection;
        }
    }
    // Not in the agent's table of USB computers: the driver looks for the model itself.
    return (transports->second & TRANSPORT_USBHID) ? "usbhid" : "usb";
}

bool ComputerFactory::bluetoothOnly(const std::string& driver) const {
    const auto transports = driverTransports.find(driver);
    // Example: BLE alone or BLUETOOTH|BLE is true, and BLE|SERIAL is false. A driver with no
    // transport bits, or no entry, is false.
    return transports != driverTransports.end() && transports->second &&
           !(transports->second & ~(TRANSPORT_BLUETOOTH | TRANSPORT_BLE));
}

std::map<std::string, std::string> ComputerFactory::allPorts() {
    SV_LOG("INFO", "Getting all ports");
    SV_LOG("INFO", "Using sysfs");
    std::vector<std::string> ports, descriptions;
    enumeratePorts(ports, descriptions);
    std::map<std::string, std::string> all;
    // Keyed by port name, so two entries with the same name keep the later description.
    for (std::size_t i = 0; i < ports.size(); ++i) all[ports[i]] = descriptions[i];
    return all;
}

std::vector<platform::UsbComputerEntry> ComputerFactory::usbComputers() const {
    return platform::listUsbComputers(sysfsRoot);
}

bool ComputerFactory::isComputerPluggedin(const std::set<std::string>& gone, std::string* pluggedPort) {
    // The watch looks on every plugging, or every second where the system
    // cannot tell pluggings: only a change of what it sees is worth a line.
    if (!autodetectLooked) SV_LOG("INFO", "Autodetect : Checking for potential known ports");
    std::string found;
    std::string port;
    for (const platform::PortEntry& entry : platform::listSerialPorts(sysfsRoot, devRoot)) {
        // Ports listed in gone are skipped, so the caller can ignore connections it already knows
        // about.
        if (gone.count(entry.name)) continue;
        for (const auto& [driver, known] : driverPorts) {
            for (const std::string& description : known) {
                // The found.empty() guard keeps the first known description in listing order; any
                // driver's description counts.
                if (found.empty() && description == entry.description) {
                    found = description;
                    port = entry.name;
                }
            }
        }
        if (!found.empty()) break;
    }
    // A dive computer that is a USB device itself is its own cable.
    if (found.empty() && !driverUsbLabels.empty()) {
        for (const platform::UsbComputerEntry& computer : usbComputers()) {
            if (gone.count(computer.connection)) continue;
            for (const auto& [driver, label] : driverUsbLabels) {
                if (found.empty() && computer.name == label) {
                    found = computer.name;
                    port = computer.connection;
                }
            }
        }
    }
    // Only compared with the previous call's text, so a repeated result is not logged again.
    const std::string seen = found.empty() ? std::string() : found + "' on '" + port;
    if (!autodetectLooked || seen != lastAutodetect) {
        if (found.empty())
            SV_LOG("INFO", "Autodetect : No interesting port found !");
        else
            SV_LOG("INFO", "Autodetect : Found something : '%s' on '%s'", found.c_str(), port.c_str());
    }
    autodetectLooked = true;
    lastAutodetect = seen;
    // Set to the empty string when nothing was found.
    if (pluggedPort) *pluggedPort = port;
    return !found.empty();
}

std::unique_ptr<platform::PortWatch> ComputerFactory::watchPorts(platform::PortWatch::Changed changed,
                                                                 std::string* why) {
    return platform::PortWatch::start(sysfsRoot, devRoot, std::move(changed), why);
}

// Returns a new object the caller owns. The EMU codes get an empty port, and any code starting
// with "LDC " goes to ComputerLibdc with the whole code.
Computer* ComputerFactory::createComputer(const std::string& driver, const std::string& port) {
    if (driver == "SUUNTO") return new ComputerSuunto(port);
    if (driver == "SUUNTO EMU") return new ComputerSuunto("");
    if (driver == "MARES") return new ComputerMares(port);
    if (driver == "MARES EMU") return new ComputerMares("");
    if (driver.compare(0, 4, "LDC ") == 0) return new ComputerLibdc(driver, port);
    throw SVException("ComputerFactory::createComputer : Computer requested unknown : " + driver);
}
