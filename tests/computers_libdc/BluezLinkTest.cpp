// Bluetooth LE computers through BlueZ's D-Bus API: the test's own BlueZ on a
// private bus plays the adapter, the device and its GATT service, and the
// stand-in's computer answers behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"
#include "platform/Bluetooth.h"
#include "support/FakeBluezRun.h"

using standin::Session;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

constexpr char kAddress[] = "C4:7C:8D:6A:01:FF";
constexpr char kShearwaterService[] = "fe25c237-0ece-443c-b0aa-e02033e7029d";
constexpr char kCodeHex[] = "1032547698BADCFE0123456789ABCDEF";

const std::string kPerdix =
    "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n"
    "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|ble\n"
    "ble_name \"Perdix 2\"\n"
    "generate 3 40\n";

class BluezLink : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<test_bus::PrivateBus>(folder_.path());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        ComputerLibdc::setBluetoothLE(
            platform::openBleLink,
            BleCredentials{[this](const std::string& address) { return codes[address]; },
                           [this](const std::string& address, const std::vector<unsigned char>& code) {
                               codes[address] = code;
                           },
                           [this](const std::string&) { return pin; }});
    }
    void TearDown() override {
        ComputerLibdc::setBluetoothLE(nullptr, {});
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::unique_ptr<test_bluez::FakeBluezRun> air(std::vector<std::string> args) {
        return std::make_unique<test_bluez::FakeBluezRun>(*bus_, standin::library("0.9"), std::move(args));
    }

    // A download of the model over `connection`; the failure's text, or "no failure".
    static std::string download(const std::string& driver, const std::string& connection, std::string& document) {
        try {
            ComputerLibdc computer(driver, connection);
            computer.get_all_dives(document);
        } catch (const SVException& e) {
            return e.what();
        }
        return "no failure";
    }

    std::map<std::string, std::vector<unsigned char>> codes;
    std::string pin;

private:
    job_harness::TempDir folder_;
    std::unique_ptr<test_bus::PrivateBus> bus_;
};

const std::string kBle = std::string("ble:") + kAddress;

// A computer the adapter has not seen is looked for, connected, its services
// waited for, and its dives read through notifications cut to the link; the
// document is the one a serial cable gives.
TEST_F(BluezLink, DownloadsAsOverASerialCableWhateverTheLinkCarries) {
    Session session("0.9", "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|ble\n"
                           "generate 4 30\n");
    std::string serial;
    ASSERT_EQ(download("LDC Heinrichs Weikamp OSTC 4", "/dev/ttyFAKE0", serial), "no failure");
    struct Case {
        const char* mtu;
        const char* piece;
    };
    for (const Case& c : {Case{"23", "20"}, Case{"23", "1"}, Case{"185", "7"}}) {
        SCOPED_TRACE(std::string("MTU ") + c.mtu + ", notifications of " + c.piece);
        const auto fake = air({"--device", std::string(kAddress) + ",OSTC4 12345", "--mtu", c.mtu, "--piece", c.piece,
                               "--service", kShearwaterService});
        std::string ble;
        EXPECT_EQ(download("LDC Heinrichs Weikamp OSTC 4", kBle, ble), "no failure");
        EXPECT_EQ(ble, serial);
        EXPECT_EQ(fake->logged("discovery-start"), 1);
        EXPECT_EQ(fake->logged("discovery-stop"), 1);
        EXPECT_EQ(fake->logged(std::string("connect ") + kAddress), 1);
        EXPECT_EQ(fake->logged("start-notify"), 1);
        EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 1);
        // Requests went out without response, in packets the link carries.
        const std::size_t most = static_cast<std::size_t>(std::stoi(c.mtu)) - 3;
        int writes = 0;
        for (const std::string& line : fake->log()) {
            if (line.rfind("write ", 0) != 0) continue;
            ++writes;
            EXPECT_THAT(line, ::testing::EndsWith(" command"));
            EXPECT_LE(std::stoul(line.substr(6)), most) << line;
        }
        EXPECT_GE(writes, 4);
    }
}

// Heinrichs Weikamp's Terminal I/O service sends data only against credits:
// the link grants them at the start and again before they run out.
TEST_F(BluezLink, TerminalIoComputersAreGrantedCredits) {
    Session session("0.9", "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|ble\n"
                           "generate 20 30\n");
    std::string serial;
    ASSERT_EQ(download("LDC Heinrichs Weikamp OSTC 4", "/dev/ttyFAKE0", serial), "no failure");
    const auto fake = air({"--device", std::string(kAddress) + ",OSTC4 12345,known", "--terminal-io", "--piece", "1"});
    std::string ble;
    EXPECT_EQ(download("LDC Heinrichs Weikamp OSTC 4", kBle, ble), "no failure");
    EXPECT_EQ(ble, serial);
    EXPECT_GT(fake->logged("notify"), 254);
    EXPECT_EQ(fake->logged("credits 254"), 1);
    EXPECT_GE(fake->logged("credits 222"), 1);
    EXPECT_EQ(fake->logged("start-notify 00000004-0000-1000-8000-008025000000"), 1);
    EXPECT_EQ(fake->logged("start-notify 00000002-0000-1000-8000-008025000000"), 1);
}

// The computer's own service is found among the others: a known one, or a
// vendor's with a write and a notify characteristic; never a firmware update
// service or a standard one.
TEST_F(BluezLink, TheComputersServiceIsPicked) {
    struct Case {
        std::vector<std::string> args;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {{"--service", kShearwaterService}, "no failure"},
        {{"--service", "0b6bb5e0-4b0c-4c42-9d3a-1b5ad5a1c7a1"}, "no failure"},
        {{"--service", "0000180f-0000-1000-8000-00805f9b34fb", "--no-extra-services"},
         "offers no service a dive computer downloads through"},
    };
    Session session("0.9", kPerdix);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args{"--device", std::string(kAddress) + ",Perdix 2,known"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto fake = air(args);
        std::string document;
        EXPECT_THAT(download("LDC Shearwater Perdix 2", kBle, document), HasSubstr(c.outcome));
        // Known already: no discovery.
        EXPECT_EQ(fake->logged("discovery-start"), 0);
        EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 1);
    }
}

TEST_F(BluezLink, ALinkLostMidDownloadFailsClearly) {
    Session session("0.9", kPerdix);
    const auto fake = air({"--device", std::string(kAddress) + ",Perdix 2", "--piece", "10", "--disconnect-after", "5"});
    std::string document;
    EXPECT_EQ(
        download("LDC Shearwater Perdix 2", kBle, document),
        std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress +
            ") was lost while reading dive 3. Bring the computer closer and keep it in upload mode, then try "
            "again.");
    EXPECT_EQ(fake->logged("dropped"), 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_EQ(session.traced("stream_close"), 1);
}

// The PIN pairs once and the code the computer gives is kept; a kept code that
// is not the computer's is refused.
TEST_F(BluezLink, PairsWithThePinOnceAndRefusesAWrongCode) {
    Session session("0.9", kPerdix + "ble_access " + kCodeHex + " 123456\n");
    const auto fake = air({"--device", std::string(kAddress) + ",Perdix 2,known"});
    std::string document;
    pin = "123456";
    EXPECT_EQ(download("LDC Shearwater Perdix 2", kBle, document), "no failure");
    ASSERT_EQ(codes[kAddress].size(), 16u);
    EXPECT_EQ(codes[kAddress][0], 0x10);
    pin.clear();
    EXPECT_EQ(download("LDC Shearwater Perdix 2", kBle, document), "no failure");
    codes[kAddress][0] ^= 0xFF;
    EXPECT_THAT(download("LDC Shearwater Perdix 2", kBle, document), HasSubstr("Error opening device"));
    EXPECT_EQ(session.traced("ble_access refused"), 1);
    EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 3);
}

TEST_F(BluezLink, WithoutTheBluetoothServiceTheReasonIsSaid) {
    Session session("0.9", kPerdix);
    std::string document;
    EXPECT_THAT(download("LDC Shearwater Perdix 2", kBle, document),
                HasSubstr("the Bluetooth service (bluetoothd) is not running on this computer"));
}

TEST_F(BluezLink, TheScanTellsEachNamedDeviceOnce) {
    const auto fake = air({"--device", std::string(kAddress) + ",Perdix 2", "--device",
                           "00:11:22:33:44:55,JBL Flip 5,known,classic"});
    std::vector<std::string> told;
    const auto devices = platform::scanBluetooth(std::chrono::milliseconds(1500), [&](const platform::BluetoothDevice& d) {
        told.push_back(d.address + " " + d.name + (d.classic ? " classic" : ""));
    });
    EXPECT_THAT(told, UnorderedElementsAre(std::string(kAddress) + " Perdix 2", "00:11:22:33:44:55 JBL Flip 5 classic"));
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_EQ(fake->logged("discovery-start"), 1);
    EXPECT_EQ(fake->logged("discovery-stop"), 1);
}

}  // namespace
