// A Bluetooth LE-only computer through sorvane-cli, end to end: the test's own
// BlueZ on a private bus (the computer behind it is the stand-in's), the
// development service, and the profile the program keeps.
#include "cli_job/CliJobFixture.h"
#include "support/FakeBluezRun.h"
#include "support/TestPaths.h"

namespace cli_job {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAddress[] = "C4:7C:8D:6A:01:FF";
constexpr char kCodeHex[] = "1032547698BADCFE0123456789ABCDEF";
const std::string kBle = std::string("ble:") + kAddress;

const std::string kScenario = std::string(
                                  "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n"
                                  "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                                  "ble_name \"Perdix 2\"\n"
                                  "ble_access ") +
                              kCodeHex +
                              " 123456\n"
                              "event devinfo 11 52 778899\n"
                              "generate 3 30\n";

class CliBluetooth : public CliJob {
protected:
    void SetUp() override {
        CliJob::SetUp();
        bus = std::make_unique<test_bus::PrivateBus>(busFolder.path());
        extraEnv["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
        useStandin(LIBDC_STANDIN_09, kScenario);
        // The test's BlueZ reads the same scenario as the program's library.
        setenv("LIBDC_STANDIN_SCENARIO", extraEnv["LIBDC_STANDIN_SCENARIO"].c_str(), 1);
    }
    void TearDown() override { unsetenv("LIBDC_STANDIN_SCENARIO"); }

    std::unique_ptr<test_bluez::FakeBluezRun> air(std::vector<std::string> args = {}) {
        std::vector<std::string> all{"--device", std::string(kAddress) + ",Perdix 2", "--device",
                                     "00:11:22:33:44:55,JBL Flip 5,known,classic"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<test_bluez::FakeBluezRun>(*bus, LIBDC_STANDIN_09, all);
    }

    TempDir busFolder;
    std::unique_ptr<test_bus::PrivateBus> bus;
};

// Found by a scan, paired with its PIN once, uploaded; the next run needs no
// PIN, and the access code is kept protected in the profile.
TEST_F(CliBluetooth, ABluetoothLEOnlyComputerUploadsEndToEnd) {
    const auto fake = air();
    const ProgramResult computers = cli({"computers"});
    EXPECT_THAT(computers.out, HasSubstr("Shearwater\tPerdix 2\tLDC Shearwater Perdix 2\tble\n"));

    const ProgramResult ports = cli({"ports", "--bluetooth"});
    ASSERT_EQ(ports.status, 0) << ports.err;
    EXPECT_THAT(ports.out, HasSubstr(kBle + "\tPerdix 2\tShearwater Perdix 2\n"));
    EXPECT_THAT(ports.out, Not(HasSubstr("JBL")));

    login();
    const ProgramResult first = cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--pin", "123456"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string link = first.lastLine();
    EXPECT_THAT(link, StartsWith(service->base() + "uploads/"));
    const auto state = service->state();
    ASSERT_EQ(state["uploads"].Size(), 1u);
    const rapidjson::Value* upload = findUpload(state, link);
    ASSERT_NE(upload, nullptr);
    const std::string document = (*upload)["document"].GetString();
    EXPECT_EQ(countOf(document, "<DIVE>"), 3);
    EXPECT_EQ(std::string((*upload)["computer_model"].GetString()), "LDC Shearwater Perdix 2");

    const std::string profile = readFile(profileFile());
    EXPECT_THAT(profile, HasSubstr("ble_access_code_C47C8D6A01FF"));
    EXPECT_THAT(profile, Not(HasSubstr(kCodeHex)));

    // The same dives again, without a PIN: the kept code opens the computer,
    // and the document is the one the upload carried.
    const ProgramResult again = cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, document + "\n");
    const ProgramResult none = cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--new-only"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("No new dives since"));
    EXPECT_EQ(service->state()["uploads"].Size(), 1u);
    EXPECT_GE(fake->logged(std::string("disconnect ") + kAddress), 3);
}

// A link lost in the middle of the download fails the job with the reason,
// and nothing is sent, kept or marked.
TEST_F(CliBluetooth, ALostLinkRecordsNothing) {
    const auto fake = air({"--piece", "10", "--disconnect-after", "3"});
    login();
    const ProgramResult r =
        cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--access-code"}, kCodeHex + std::string("\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("The Bluetooth LE link to ") + kAddress + " was lost"));
    EXPECT_EQ(service->state()["uploads"].Size(), 0u);
    EXPECT_TRUE(listing().empty());
    EXPECT_THAT(readFile(profileFile()), Not(HasSubstr("newestDive_")));
}

// Without a PIN a computer that pairs says what it needs; a wrong kept code is
// refused; the options belong to Bluetooth LE connections only.
TEST_F(CliBluetooth, PairingNeedsThePinAndTheRightCode) {
    const auto fake = air();
    const ProgramResult noPin = cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle});
    EXPECT_EQ(noPin.status, 1);
    EXPECT_THAT(noPin.err, HasSubstr("asks for the PIN it shows on its screen"));
    EXPECT_THAT(noPin.err, HasSubstr("Run the command again with --pin"));

    const ProgramResult wrong = cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--access-code"},
                                    "00112233445566778899AABBCCDDEEFF\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.err, HasSubstr("Error opening device"));

    const ProgramResult serial =
        cli({"download", "--computer", "LDC Suunto Vyper", "--port", "/dev/ttyUSB0", "--pin", "123456"});
    EXPECT_EQ(serial.status, 2);
    EXPECT_THAT(serial.err, HasSubstr("--access-code and --pin are for a Bluetooth LE connection"));
    const ProgramResult shortCode =
        cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--access-code"}, "1234\n");
    EXPECT_EQ(shortCode.status, 2);
    EXPECT_THAT(shortCode.err, HasSubstr("32 hexadecimal digits"));
}

}  // namespace
}  // namespace cli_job
