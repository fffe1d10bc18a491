/*
 * Runs a platform Bluetooth scan and turns each reported device into BluetoothComputer entries by
 * matching its name against the libdivecomputer models. Each entry goes into the returned list and
 * is passed to `found` as it is added.
 */
#include "computers/BluetoothScan.h"

#include "computers/ComputerLibdc.h"
#include "platform/Bluetooth.h"

std::vector<BluetoothComputer> scanBluetoothComputers(std::chrono::milliseconds duration, const std::string& driver,
                                                      const std::function<void(const BluetoothComputer&)>& found,
                                                      const std::atomic<bool>* cancel) {
    std::vector<BluetoothComputer> computers;
    auto seen = [&](const platform::BluetoothDevice& device) {
        for (const ComputerLibdc::BluetoothMatch& match : ComputerLibdc::bluetoothModels(device.name)) {
            // An empty driver keeps every model the name may be.
            if (!driver.empty() && match.driver != driver) continue;
            // One line per way to reach it: Bluetooth LE first, the classic link
            // only where the device has one.
            std::vector<std::string> connections;
            if (match.transports & TRANSPORT_BLE) connections.push_back("ble:" + device.address);
            if ((match.transports & TRANSPORT_BLUETOOTH) && device.classic) connections.push_back("bt:" + device.address);
            for (const std::string& connection : connections) {
                computers.push_back({connection, device.name, match.driver, match.label});
                // The reference handed to found points into the vector and may dangle once a later
                // push_back reallocates it, so a callback must copy what it keeps.
                if (found) found(computers.back());
            }
            if (!connections.empty()) break;  // the best match only
        }
    };
    platform::scanBluetooth(duration, seen, cancel);
    return computers;
}
