#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/BleLink.h"

// Bluetooth through the system's stack (Linux: BlueZ over D-Bus, on the system
// bus; DBUS_SYSTEM_BUS_ADDRESS moves it, as for every D-Bus client).
namespace platform {

struct BluetoothDevice {
    std::string address;  // AA:BB:CC:DD:EE:FF, upper case
    std::string name;     // as advertised; empty when none came yet
    bool classic = false;  // reachable over Bluetooth classic (it has a device class)
};

// Looks for devices for up to `duration`: the ones the adapter knows already
// and the ones a discovery finds. `found` is called once per address as soon
// as its name is known, on the calling thread. `cancel` ends the scan early.
// Throws std::runtime_error with a clear message when there is no Bluetooth
// service or no adapter, or the adapter is off.
std::vector<BluetoothDevice> scanBluetooth(std::chrono::milliseconds duration,
                                           const std::function<void(const BluetoothDevice&)>& found,
                                           const std::atomic<bool>* cancel = nullptr);

// The link to a Bluetooth LE dive computer: finds the device (a discovery of
// up to 10 s when the adapter has not seen it), connects, waits for its
// services, picks the computer's serial-like GATT service, and writes without
// response / reads notifications. Throws std::runtime_error with a clear
// message when it cannot.
std::unique_ptr<BleLink> openBleLink(const std::string& address, const BleLinkHints& hints);

}  // namespace platform
