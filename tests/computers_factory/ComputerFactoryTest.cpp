/*
 * Exercises ComputerFactory against throw-away sysfs trees: its support tables, how a driver code
 * is resolved to a port or a portless connection, which computers count as plugged in, which
 * driver object each code creates, and when the plugged-in check logs. The factory reads its tree
 * again when asked, so a test can change the tree between calls on the same factory. Tests that
 * need a scenario file set an environment variable for the whole process, so they are DISABLED_
 * tests that gtest skips unless they are run by name; a parent test runs each one through
 * test_child::runChild and expects exit status 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "FakeSysfs.h"
#include "support/RunChild.h"
#include "computers/ComputerFactory.h"
#include "computers/ComputerLibdc.h"
#include "computers/ComputerMares.h"
#include "computers/ComputerSuunto.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "platform/PortWatch.h"

// This program runs with the 0.9 stand-in library (see CMakeLists.txt).
namespace {

// Runs f and returns the text of the SVException it throws, or "no exception" if f returns
// normally; any other exception type passes through and fails the calling test.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SVException& e) {
        return e.what();
    }
    return "no exception";
}

// An empty libdcUnavailable() means the library's models were loaded. Within the Suunto make, the
// LDC records come before the own SUUNTO records, and makes iterate in sorted order. driverPorts
// gives each own driver code the port descriptions it accepts.
TEST(ComputerFactory, TablesListLibdcRecordsFirstWithinAMake) {
    FakeSysfs sys;
    ComputerFactory factory(sys.root());
    EXPECT_EQ(factory.libdcUnavailable(), "");
    std::vector<std::string> suunto;
    for (const ComputerSupport& r : factory.computers.at("Suunto")) suunto.push_back(r.driver);
    EXPECT_EQ(suunto,
              (std::vector<std::string>{"LDC Suunto Vyper", "LDC Suunto D9", "SUUNTO", "SUUNTO EMU"}));
    std::vector<std::string> makes;
    for (const auto& [make, records] : factory.computers) makes.push_back(make);
    EXPECT_TRUE(std::is_sorted(makes.begin(), makes.end()));
    EXPECT_EQ(factory.driverPorts.at("SUUNTO"),
              (std::vector<std::string>{"Suunto USB Serial Port", "Prolific USB-to-Serial Comm Port"}));
    EXPECT_EQ(factory.driverPorts.at("MARES EMU"), (std::vector<std::string>{"NO PORT NEEDED"}));
}

TEST(ComputerFactory, ProlificOnTtyUSB3IsFoundForOwnAndLibdcSuuntoCodes) {
    FakeSysfs sys;
    // ttyUSB0 is described by its product, "Some Modem", which is in no list, so only ttyUSB3
    // matches.
    sys.addUsbSerial("ttyUSB0", 1, "1234", "0001", "Some Modem");
    sys.addUsbSerial("ttyUSB3", 2, "067b", "2303");
    ComputerFactory factory(sys.root(), "/dev");
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO"), "/dev/ttyUSB3");
    EXPECT_EQ(factory.detectConnectedDevice("LDC Suunto Vyper"), "/dev/ttyUSB3");
    EXPECT_TRUE(factory.isComputerPluggedin());
}

TEST(ComputerFactory, FirstMatchingAdapterInListingOrderWins) {
    FakeSysfs sys;
    // The usbPort values only place the devices in the tree; detection follows port names, so
    // ttyUSB2 is tried first even though ttyUSB7 was added first.
    sys.addUsbSerial("ttyUSB7", 1, "067b", "2303");
    sys.addUsbSerial("ttyUSB2", 2, "0403", "f680");
    ComputerFactory factory(sys.root(), "/dev");
    // ttyUSB2 (Suunto cable) is listed before ttyUSB7 (Prolific), whatever the
    // order of the candidates.
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO"), "/dev/ttyUSB2");
}

// A model that is a USB device itself is found as its connection, when the
// library can open it; a cable for its serial twin is not taken for it.
TEST(ComputerFactory, AUsbComputerIsFoundAsItsConnection) {
    EXPECT_EQ(test_child::runChild("ComputerFactoryChild.DISABLED_AUsbComputerIsFoundAsItsConnection", {}), 0);
}

TEST(ComputerFactoryChild, DISABLED_AUsbComputerIsFoundAsItsConnection) {
    const std::string scenario = ::testing::TempDir() + "usb-computers-" + std::to_string(getpid());
    // Each descriptor gives a quoted make and model, then the family and model numbers, then the
    // transports; both EON models share family 0x10005.
    std::ofstream(scenario) << "library_transports serial|usbhid\n"
                               "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                               "descriptor \"Suunto\" \"EON Steel\" 0x10005 0 usbhid|ble\n"
                               "descriptor \"Suunto\" \"EON Core\" 0x10005 1 usbhid|ble\n";
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    FakeSysfs sys;
    sys.addUsbSerial("ttyUSB0", 1, "0403", "f680");
    sys.addUsbDevice(2, "1493", "0030", "EON Steel");
    ComputerFactory factory(sys.root(), "/dev");
    // The file is deleted once the factory is built, and every check below runs with it gone.
    std::filesystem::remove(scenario);
    // The plugged-in 1493:0030 device answers for the EON Steel. The EON Core, same family but
    // model 1, is not taken for it and fails with "Not found". The serial Vyper still gets the
    // cable on ttyUSB0.
    EXPECT_EQ(factory.detectConnectedDevice("LDC Suunto EON Steel"), "usbhid:1493:0030");
    EXPECT_EQ(factory.detectConnectedDevice("LDC Suunto Vyper"), "/dev/ttyUSB0");
    EXPECT_EQ(failureOf([&] { factory.detectConnectedDevice("LDC Suunto EON Core"); }), "Not found");
    ASSERT_EQ(factory.usbComputers().size(), 1u);
    EXPECT_EQ(factory.usbComputers()[0].name, "Suunto EON Steel");

    // The device watch counts it as a plugged-in computer, without any cable.
    FakeSysfs computerOnly;
    // No product string is written here, yet the log names Suunto EON Steel, so the match rests on
    // the vendor and product ids.
    computerOnly.addUsbDevice(1, "1493", "0030");
    ComputerFactory watch(computerOnly.root(), "/dev");
    Logger::clear();
    EXPECT_TRUE(watch.isComputerPluggedin());
    EXPECT_THAT(Logger::toString(),
                ::testing::HasSubstr("Autodetect : Found something : 'Suunto EON Steel' on 'usbhid:1493:0030'"));
    FakeSysfs otherUsb;
    otherUsb.addUsbDevice(1, "046d", "c52b");
    EXPECT_FALSE(ComputerFactory(otherUsb.root(), "/dev").isComputerPluggedin());
}

// How a model that is no serial port's is reached, with no port to detect:
// the emulators need none, a USB model is its device (or the first one the
// driver finds), and a Bluetooth model is left to a scan, like a serial one to
// detection.
TEST(ComputerFactory, ModelsWithoutASerialPortAreReachedWithoutDetection) {
    EXPECT_EQ(test_child::runChild("ComputerFactoryChild.DISABLED_ModelsWithoutASerialPort", {}), 0);
}

TEST(ComputerFactoryChild, DISABLED_ModelsWithoutASerialPort) {
    const std::string scenario = ::testing::TempDir() + "portless-" + std::to_string(getpid());
    std::ofstream(scenario) << "library_transports serial|usbhid|usb|bluetooth\n"
                               "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                               "descriptor \"Suunto\" \"EON Steel\" 0x10005 0 usbhid|ble\n"
                               "descriptor \"Suunto\" \"EON Core\" 0x10005 1 usbhid|ble\n"
                               "descriptor \"Atomic Aquatics\" \"Cobalt\" 0x70000 0 usb\n"
                               "descriptor \"Shearwater\" \"Petrel\" 0xA0001 0x03 bluetooth\n";
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    FakeSysfs sys;
    sys.addUsbSerial("ttyUSB0", 1, "0403", "f680");
    sys.addUsbDevice(2, "1493", "0030", "EON Steel");
    ComputerFactory factory(sys.root(), "/dev");
    std::filesystem::remove(scenario);
    // Each case gives what portlessConnection must return and whether bluetoothOnly holds. An
    // empty connection leaves the model to detection or, for Petrel, to a scan. An unknown code
    // gets "" and false rather than an exception.
    const struct {
        const char* driver;
        const char* connection;
        bool bluetoothOnly;
    } cases[] = {
        {"SUUNTO EMU", "NO PORT NEEDED", false},
        {"MARES EMU", "NO PORT NEEDED", false},
        {"LDC Suunto EON Steel", "usbhid:1493:0030", false},  // plugged in
        {"LDC Suunto EON Core", "usbhid", false},             // not: the driver says so
        {"LDC Atomic Aquatics Cobalt", "usb", false},
        {"LDC Shearwater Petrel", "", true},
        {"LDC Suunto Vyper", "", false},
        {"SUUNTO", "", false},
        {"NO SUCH CODE", "", false},
    };
    for (const auto& c : cases) {
        Logger::clear();
        EXPECT_EQ(factory.portlessConnection(c.driver), c.connection) << c.driver;
        EXPECT_EQ(factory.bluetoothOnly(c.driver), c.bluetoothOnly) << c.driver;
        // None of these answers may read the tree: the log must not show the "Using sysfs" line.
        EXPECT_THAT(Logger::toString(), ::testing::Not(::testing::HasSubstr("Using sysfs"))) << c.driver;
    }
}

TEST(ComputerFactory, NoMatchingPort) {
    FakeSysfs sys;
    ComputerFactory empty(sys.root());
    EXPECT_TRUE(empty.allPorts().empty());
    EXPECT_FALSE(empty.isComputerPluggedin());
    Logger::clear();
    EXPECT_EQ(failureOf([&] { empty.detectConnectedDevice("SUUNTO"); }), "Not found");
    EXPECT_THAT(Logger::toString(), ::testing::HasSubstr("No interesting port found !"));

    // The product becomes the description; it differs from the listed Prolific description only by
    // case and still fails to match.
    sys.addUsbSerial("ttyUSB0", 1, "1234", "0001", "prolific usb-to-serial comm port");
    ComputerFactory caseDiffers(sys.root());
    EXPECT_EQ(failureOf([&] { caseDiffers.detectConnectedDevice("SUUNTO"); }), "Not found");
    EXPECT_FALSE(caseDiffers.isComputerPluggedin());
    EXPECT_EQ(failureOf([&] { caseDiffers.detectConnectedDevice("NO SUCH CODE"); }), "Not found");
}

TEST(ComputerFactory, ComputersWithoutPort) {
    FakeSysfs none;
    ComputerFactory withoutPorts(none.root());
    // Portless codes resolve to "NO PORT NEEDED" even with no ports at all, for own emulators and
    // LDC models alike.
    EXPECT_EQ(withoutPorts.detectConnectedDevice("SUUNTO EMU"), "NO PORT NEEDED");
    EXPECT_EQ(withoutPorts.detectConnectedDevice("LDC Uwatec Smart Pro"), "NO PORT NEEDED");

    FakeSysfs some;
    some.addUsbSerial("ttyUSB0", 1, "1234", "0001", "Other");
    ComputerFactory withPorts(some.root());
    Logger::clear();
    EXPECT_EQ(withPorts.detectConnectedDevice("MARES EMU"), "NO PORT NEEDED");
    // With a port present, MARES EMU is answered before any port check, so that step is never
    // logged.
    EXPECT_THAT(Logger::toString(),
                ::testing::Not(::testing::HasSubstr("Checking if a computer without port")));
}

TEST(ComputerFactory, AllPortsOrderedByName) {
    FakeSysfs sys;
    sys.addUsbSerial("ttyUSB1", 1, "10c4", "ea60");
    sys.addAcm("ttyACM0", 2, "ffff", "0005", "x", "y");
    ComputerFactory factory(sys.root(), "/dev");
    // allPorts() maps port name to description, so ttyACM0 comes first. The ffff:0005 modem is
    // "ICON HD COM" whatever its product and interface strings.
    const auto ports = factory.allPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.begin()->first, "/dev/ttyACM0");
    EXPECT_EQ(ports.begin()->second, "ICON HD COM");
    EXPECT_EQ(ports.at("/dev/ttyUSB1"), "Silicon Labs CP210x USB to UART Bridge");
}

TEST(ComputerFactory, CreatesTheDriverOfEachCode) {
    FakeSysfs sys;
    ComputerFactory factory(sys.root());
    // createComputer returns a raw pointer that the caller owns, hence the unique_ptr and delete.
    // The emulator codes accept "ignored" and "" as their connection.
    std::unique_ptr<Computer> suunto(factory.createComputer("SUUNTO EMU", "ignored"));
    EXPECT_NE(dynamic_cast<ComputerSuunto*>(suunto.get()), nullptr);
    std::unique_ptr<Computer> mares(factory.createComputer("MARES EMU", ""));
    EXPECT_NE(dynamic_cast<ComputerMares*>(mares.get()), nullptr);
    std::unique_ptr<Computer> libdc(factory.createComputer("LDC Suunto Vyper", "/dev/ttyUSB0"));
    EXPECT_NE(dynamic_cast<ComputerLibdc*>(libdc.get()), nullptr);

    // Codes must match exactly: a bare prefix, lower case, an empty code and a doubled space are
    // each refused with the message ending in that code.
    for (const char* unknown : {"LDC", "suunto", "", "SUUNTO  EMU"})
        EXPECT_EQ(failureOf([&] { delete factory.createComputer(unknown, "x"); }),
                  std::string("ComputerFactory::createComputer : Computer requested unknown : ") + unknown);
    // A real port that cannot be opened fails in the driver's constructor.
    EXPECT_NE(failureOf([&] { delete factory.createComputer("SUUNTO", "/nonexistent/ttyUSB9"); }),
              "no exception");
}

}  // namespace

namespace {

int linesWith(const std::string& part) {
    int n = 0;
    // Each line adds its bool, 0 or 1, so this counts lines rather than occurrences.
    for (const std::string& line : Logger::lines()) n += line.find(part) != std::string::npos;
    return n;
}

// The watch looks often; the log hears only when what it sees changes.
TEST(ComputerFactory, ThePluggedInCheckLogsOnlyChanges) {
    FakeSysfs sys;
    ComputerFactory factory(sys.root(), "/dev");
    Logger::clear();
    // Five empty checks log the scan start and the empty result once each.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(factory.isComputerPluggedin());
    EXPECT_EQ(linesWith("Autodetect : Checking for potential known ports"), 1);
    EXPECT_EQ(linesWith("Autodetect : No interesting port found !"), 1);

    sys.addUsbSerial("ttyUSB3", 2, "067b", "2303");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(factory.isComputerPluggedin());
    EXPECT_EQ(linesWith("Autodetect : Found something : 'Prolific USB-to-Serial Comm Port' on '/dev/ttyUSB3'"), 1);

    // Another cable takes its place: a change, though the answer stays yes.
    std::filesystem::remove(sys.root() + "/class/tty/ttyUSB3/device");
    std::filesystem::remove(sys.root() + "/class/tty/ttyUSB3");
    sys.addUsbSerial("ttyUSB4", 3, "0403", "f680");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(factory.isComputerPluggedin());
    EXPECT_EQ(linesWith("Autodetect : Found something : 'Suunto USB Serial Port' on '/dev/ttyUSB4'"), 1);

    std::filesystem::remove(sys.root() + "/class/tty/ttyUSB4/device");
    std::filesystem::remove(sys.root() + "/class/tty/ttyUSB4");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(factory.isComputerPluggedin());
    // Seeing nothing again logs a second "No interesting port" line. "Checking for potential known
    // ports" is still logged only once in all, and "Port is named" never appears.
    EXPECT_EQ(linesWith("Autodetect : No interesting port found !"), 2);
    EXPECT_EQ(linesWith("Autodetect : Checking for potential known ports"), 1);
    EXPECT_EQ(linesWith("Port is named"), 0);
}

// A device tree of the tests' own is read from sysfs: udev tells nothing of it.
TEST(ComputerFactory, NoPortWatchOnATreeUdevDoesNotKnow) {
    FakeSysfs sys;
    ComputerFactory factory(sys.root(), "/dev");
    std::string why;
    // watchPorts returns nullptr for a tree other than the system's and writes into why a reason
    // naming both the root and the device directory.
    EXPECT_EQ(factory.watchPorts([](const std::vector<platform::PortEvent>&) {}, &why), nullptr);
    EXPECT_EQ(why, "the device tree is " + sys.root() + " and /dev, not the system's");
}

}  // namespace
