// Connection names: how a serial port, a USB (HID) device or a Bluetooth
// device is named, and what a wrong name is told.
#include <gtest/gtest.h>

#include "computers/Connection.h"
#include "foundation/SVException.h"

namespace {

// parseConnection picks the transport by prefix and treats any other name, including "" and "NO
// PORT NEEDED", as serial. name() gives the canonical form: hex ids are lower-cased
// ("usbhid:2E6C:3201" gives "usbhid:2e6c:3201" and vid 0x2e6c), and Bluetooth addresses are
// upper-cased and also stored without their prefix. A bare "usbhid" or "usb" leaves vid and pid at
// 0.
TEST(Connection, GoodNames) {
    struct Case {
        const char* name;
        unsigned int transport;
        const char* canonical;
        unsigned int vid, pid;
        const char* address;
    } const cases[] = {
        {"/dev/ttyUSB0", TRANSPORT_SERIAL, "/dev/ttyUSB0", 0, 0, ""},
        {"NO PORT NEEDED", TRANSPORT_SERIAL, "NO PORT NEEDED", 0, 0, ""},
        {"/dev/rfcomm0", TRANSPORT_SERIAL, "/dev/rfcomm0", 0, 0, ""},
        {"", TRANSPORT_SERIAL, "", 0, 0, ""},
        {"usbhid", TRANSPORT_USBHID, "usbhid", 0, 0, ""},
        {"usbhid:1493:0030", TRANSPORT_USBHID, "usbhid:1493:0030", 0x1493, 0x0030, ""},
        {"usbhid:2E6C:3201", TRANSPORT_USBHID, "usbhid:2e6c:3201", 0x2e6c, 0x3201, ""},
        {"usb", TRANSPORT_USB, "usb", 0, 0, ""},
        {"usb:0471:0888", TRANSPORT_USB, "usb:0471:0888", 0x0471, 0x0888, ""},
        {"bt:00:80:25:4a:1b:2c", TRANSPORT_BLUETOOTH, "bt:00:80:25:4A:1B:2C", 0, 0, "00:80:25:4A:1B:2C"},
        {"ble:C4:7C:8D:6A:01:FF", TRANSPORT_BLE, "ble:C4:7C:8D:6A:01:FF", 0, 0, "C4:7C:8D:6A:01:FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Connection connection = parseConnection(c.name);
        EXPECT_EQ(connection.transport, c.transport);
        EXPECT_EQ(connection.name(), c.canonical);
        EXPECT_EQ(connection.vid, c.vid);
        EXPECT_EQ(connection.pid, c.pid);
        EXPECT_EQ(connection.address, c.address);
    }
}

// Each wrong name is quoted and followed by its transport's rule. usbhid and usb need four hex
// digits per id after colons, so "usbhid:1493:30" and "usb:0471-0888" fail. ble and bt need six
// colon-separated hex pairs, so "ble:00:80:25:4A:1B" and "bt:0080254A1B2C" fail.
TEST(Connection, BadNamesSayHowTheyMustRead) {
    const char* const usbhid =
        "is no usbhid connection: write usbhid for the model's first device, or usbhid:VID:PID with four "
        "hexadecimal digits each, like usbhid:1493:0030";
    const char* const ble =
        "is no Bluetooth connection: write ble: and the device's address, six pairs of hexadecimal digits "
        "separated by colons, like ble:00:80:25:4A:1B:2C";
    const char* const bt =
        "is no Bluetooth connection: write bt: and the device's address, six pairs of hexadecimal digits "
        "separated by colons, like bt:00:80:25:4A:1B:2C";
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"usbhid:1493", std::string("'usbhid:1493' ") + usbhid},
        {"usbhid:1493:30", std::string("'usbhid:1493:30' ") + usbhid},
        {"usbhid:zzzz:0030", std::string("'usbhid:zzzz:0030' ") + usbhid},
        {"usbhid1493:0030", std::string("'usbhid1493:0030' ") + usbhid},
        {"usb:0471-0888",
         "'usb:0471-0888' is no usb connection: write usb for the model's first device, or usb:VID:PID with four "
         "hexadecimal digits each, like usb:1493:0030"},
        {"ble", std::string("'ble' ") + ble},
        {"ble:", std::string("'ble:' ") + ble},
        {"ble:00:80:25:4A:1B", std::string("'ble:00:80:25:4A:1B' ") + ble},
        {"ble:00-80-25-4A-1B-2C", std::string("'ble:00-80-25-4A-1B-2C' ") + ble},
        {"ble:G0:80:25:4A:1B:2C", std::string("'ble:G0:80:25:4A:1B:2C' ") + ble},
        {"bt:0080254A1B2C", std::string("'bt:0080254A1B2C' ") + bt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parseConnection(c.name);
            // ADD_FAILURE rather than FAIL keeps the loop going, so one accepted name does not
            // hide the others.
            ADD_FAILURE() << "accepted";
        } catch (const SVException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
