/*
 * Checks platform::listSerialPorts over FakeSysfs trees: which ttys are listed as /dev/<tty> with
 * a description, in what order, and how a missing root fails.
 */
#include <gtest/gtest.h>

#include "FakeSysfs.h"
#include "foundation/SVException.h"
#include "platform/PortEnumeration.h"

namespace {

using platform::listSerialPorts;

TEST(PortEnumeration, UsbAdaptersNamedByDevicePathAndDescribedLikeTheSupportLists) {
    FakeSysfs sys;
    sys.addUsbSerial("ttyUSB10", 4, "067b", "2303");
    // Vendor ids match in either case: 067B and 067b both get the Prolific description.
    sys.addUsbSerial("ttyUSB3", 1, "067B", "2303");
    sys.addUsbSerial("ttyUSB0", 2, "0403", "f680", "FT232R USB UART");
    sys.addUsbSerial("ttyUSB1", 3, "10c4", "ea60");
    sys.addUsbSerial("ttyUSB2", 5, "0403", "f460");
    sys.addAcm("ttyACM0", 6, "ffff", "0005", "whatever", "whatever");
    sys.addAcm("ttyACM1", 7, "1234", "5678", "Perdix", "CDC Data");
    sys.addUsbSerial("ttyUSB4", 8, "0403", "6001", "FT232R USB UART");
    sys.addUsbSerial("ttyUSB5", 9, "0403", "6015");
    sys.addPlatformUart("ttyS1", 1);
    sys.addPnpUart("ttyS0");
    sys.addVirtual("tty1");

    const auto ports = listSerialPorts(sys.root(), "/dev");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : ports) got.emplace_back(p.name, p.description);
    // Numbers in names sort as numbers, so ttyUSB10 follows ttyUSB5. A known id's description
    // beats the product (ttyUSB0), an unknown id uses the product (ttyUSB4) or "" (ttyUSB5), and
    // ttyS1 and tty1 are left out.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/dev/ttyACM0", "ICON HD COM"},
        {"/dev/ttyACM1", "Perdix - CDC Data"},
        {"/dev/ttyS0", ""},
        {"/dev/ttyUSB0", "Suunto USB Serial Port"},
        {"/dev/ttyUSB1", "Silicon Labs CP210x USB to UART Bridge"},
        {"/dev/ttyUSB2", "2002 Design, Inc. USB Download Interface"},
        {"/dev/ttyUSB3", "Prolific USB-to-Serial Comm Port"},
        {"/dev/ttyUSB4", "FT232R USB UART"},
        {"/dev/ttyUSB5", ""},
        {"/dev/ttyUSB10", "Prolific USB-to-Serial Comm Port"},
    };
    EXPECT_EQ(got, expected);
}

TEST(PortEnumeration, NoPortsAndUnreadableTree) {
    FakeSysfs sys;
    sys.addVirtual("tty0");
    sys.addPlatformUart("ttyS3", 3);
    EXPECT_TRUE(listSerialPorts(sys.root()).empty());
    try {
        listSerialPorts(sys.root() + "/missing");
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Error listing serial ports - Error code : 2");
    }
}

}  // namespace
