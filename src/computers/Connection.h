#pragma once

#include <string>

#include "computers/Computer.h"

// How to reach a dive computer, from its connection name:
//   /dev/ttyUSB0 (any other text)   a serial port, handed to the driver as it is (even empty)
//   usbhid | usbhid:VID:PID         the model's USB HID device: the first one, or the named one
//   usb | usb:VID:PID               the same for plain USB
//   bt:AA:BB:CC:DD:EE:FF            Bluetooth (RFCOMM) at that address
//   ble:AA:BB:CC:DD:EE:FF           Bluetooth LE at that address
struct Connection {
    unsigned int transport = TRANSPORT_SERIAL;  // one Transport bit
    std::string port;                           // serial: the port
    unsigned int vid = 0, pid = 0;              // usb, usbhid: 0 and 0 for the first device of the model
    std::string address;                        // bt, ble: upper case, with colons

    // The name again, written the one way (addresses in upper case, ids as four hex digits).
    std::string name() const;
};

// Throws SVException with what is wrong and how the name must read.
Connection parseConnection(const std::string& name);
