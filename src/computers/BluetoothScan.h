#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A dive computer a Bluetooth scan found.
struct BluetoothComputer {
    std::string connection;  // ble:AA:BB:CC:DD:EE:FF or bt:AA:BB:CC:DD:EE:FF
    std::string name;        // as the device advertises it
    std::string driver;      // the model it is taken for ("LDC Shearwater Perdix 2")
    std::string label;       // that model's vendor and product
};

// Scans for up to `duration` and keeps the devices whose names libdivecomputer
// matches to a model it can reach over Bluetooth LE or Bluetooth; `driver`
// (when not empty) keeps only the ones that may be that model. `found` is
// called for each, as soon as it is found, on the calling thread. Throws
// std::runtime_error (no Bluetooth) or SVException (no library) with the reason.
std::vector<BluetoothComputer> scanBluetoothComputers(std::chrono::milliseconds duration, const std::string& driver,
                                                      const std::function<void(const BluetoothComputer&)>& found,
                                                      const std::atomic<bool>* cancel = nullptr);
