#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "platform/PortEnumeration.h"
#include "platform/PortWatch.h"

// Told to the diver wherever the libdivecomputer models are missing; names the
// README section that says how to get the library.
extern const char* const kLibdcMissingHint;

// Joins the drivers to the rest of the agent: the make/model tables, the serial
// ports with their descriptions, cable detection and driver creation.
class ComputerFactory {
public:
    // sysfsRoot and devRoot locate the system's device tree; tests pass fake ones.
    explicit ComputerFactory(std::string sysfsRoot = "/sys", std::string devRoot = "/dev");
    ~ComputerFactory();

    // Make name to its records, in the order the support lists gave them.
    std::map<std::string, std::vector<ComputerSupport>> computers;
    // Driver code to the port descriptions of its cable.
    std::map<std::string, std::vector<std::string>> driverPorts;
    // Drivers of models that are USB devices themselves, with the model's
    // label, which the table of USB dive computers names them by.
    std::map<std::string, std::string> driverUsbLabels;
    // Driver code to the transports of its records (Transport bits).
    std::map<std::string, unsigned int> driverTransports;

    // Why the libdivecomputer models are missing from the tables; empty when the
    // library loaded.
    const std::string& libdcUnavailable() const { return libdcError; }

    // Fills both vectors in parallel: port names and adapter descriptions.
    void enumeratePorts(std::vector<std::string>& ports, std::vector<std::string>& descriptions);
    // The port carrying the driver's cable, or "NO PORT NEEDED"; throws "Not found".
    std::string detectConnectedDevice(const std::string& driver);
    // How a model that is not reached over a serial port is connected to,
    // with no port to detect or choose: "NO PORT NEEDED" for the emulators,
    // the model's USB device (the one plugged in, else "usbhid" or "usb": the
    // first one the driver finds). Empty for a model whose connection is a
    // serial port (detection finds it) or only Bluetooth (a scan finds it).
    std::string portlessConnection(const std::string& driver);
    // Whether the model is reached over Bluetooth only.
    bool bluetoothOnly(const std::string& driver) const;
    std::map<std::string, std::string> allPorts();
    // Whether a known cable is plugged in now, and on which port. The ports
    // in `gone` count as unplugged whatever the listing says: the system
    // tells a port's removal before its entry goes. The log hears of the
    // answer only when it differs from the last look's.
    bool isComputerPluggedin(const std::set<std::string>& gone = {}, std::string* port = nullptr);
    // Calls `changed` (on a thread of its own) whenever ports come or go;
    // null when this system cannot tell, with the reason in `why`.
    std::unique_ptr<platform::PortWatch> watchPorts(platform::PortWatch::Changed changed, std::string* why);
    // The dive computers plugged in as USB devices themselves, by connection name.
    std::vector<platform::UsbComputerEntry> usbComputers() const;
    // A new driver, owned by the caller.
    Computer* createComputer(const std::string& driver, const std::string& port);

private:
    void addList(const std::vector<ComputerSupport>& list);

    std::string sysfsRoot;
    std::string devRoot;
    std::string libdcError;
    // What the last plugged-in check saw: "description' on 'port", or empty.
    std::string lastAutodetect;
    bool autodetectLooked = false;
};
