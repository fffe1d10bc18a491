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

const std::string kAdvice = " Bring the computer closer and keep it in upload mode, then try again.";

// With --retries 0 a link lost in the middle of the download fails the job at
// once, saying where, though the computer is back in range: nothing is sent,
// kept or marked.
TEST_F(CliBluetooth, ALostLinkRecordsNothing) {
    const auto fake = air({"--piece", "10", "--disconnect-after", "3", "--back-after-ms", "0"});
    login();
    const ProgramResult r = cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle,
                                 "--retries", "0", "--access-code"},
                                kCodeHex + std::string("\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress +
                                 ") was lost while reading dive 2." + kAdvice));
    EXPECT_THAT(r.err, Not(HasSubstr("Link lost")));
    EXPECT_THAT(r.err, Not(HasSubstr("Error opening device")));
    EXPECT_EQ(fake->logged(std::string("connect ") + kAddress), 1);
    EXPECT_EQ(service->state()["uploads"].Size(), 0u);
    EXPECT_TRUE(listing().empty());
    EXPECT_THAT(readFile(profileFile()), Not(HasSubstr("newestDive_")));
}

// The pause before a reconnect and the computer's services come quickly here.
class CliReconnect : public CliBluetooth {
protected:
    void SetUp() override {
        CliBluetooth::SetUp();
        extraEnv["SORVANE_BLUETOOTH_PAUSE_MS"] = "250";
    }
    std::unique_ptr<test_bluez::FakeBluezRun> quickAir(std::vector<std::string> args) {
        args.insert(args.end(), {"--services-ms", "50", "--appear-ms", "0"});
        return air(args);
    }
    // What the computer's dives make without a drop.
    std::string wholeDocument() {
        const auto fake = quickAir({});
        const ProgramResult r =
            cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--access-code"},
                kCodeHex + std::string("\n"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countOf(r.out, "<DIVE>"), 3);
        return r.out;
    }
    static std::string reconnecting(int n, int of) {
        return "Link lost, reconnecting (" + std::to_string(n) + " of " + std::to_string(of) + ")\u2026\n";
    }
};

// A link dropped while the dive list is read, inside a dive, or after the last
// byte: the agent reconnects, says so, and the document holds every dive once,
// as without the drop. The computer is back at once, or after about a second.
TEST_F(CliReconnect, ADroppedLinkIsReconnectedAndEveryDiveComesOnce) {
    const std::string whole = wholeDocument();
    struct Case {
        const char* where;
        const char* piece;
        const char* after;
        const char* backMs;
    };
    for (const Case& c : {Case{"the dive list", "4", "1", "0"}, Case{"inside dive 2", "10", "4", "1000"},
                          Case{"after the last byte", "10", "7", "0"}}) {
        SCOPED_TRACE(c.where);
        const auto fake =
            quickAir({"--piece", c.piece, "--disconnect-after", c.after, "--back-after-ms", c.backMs});
        const ProgramResult r = cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, whole);
        EXPECT_EQ(fake->logged("dropped"), 1);
        EXPECT_THAT(r.err, HasSubstr(reconnecting(1, 3)));
        // Back at once: the first reconnect makes the link again.
        if (std::string(c.backMs) == "0") {
            EXPECT_THAT(r.err, Not(HasSubstr("(2 of 3)")));
        }
        EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 1);
    }
}

// An upload that succeeded after a reconnect records one upload, with every
// dive once, and moves the mark once.
TEST_F(CliReconnect, AnUploadAfterAReconnectRecordsOneUpload) {
    const std::string whole = wholeDocument();
    const auto fake = quickAir({"--piece", "10", "--disconnect-after", "4", "--back-after-ms", "0"});
    login();
    const ProgramResult r = cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(reconnecting(1, 3)));
    const auto state = service->state();
    ASSERT_EQ(state["uploads"].Size(), 1u);
    const rapidjson::Value* upload = findUpload(state, r.lastLine());
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(std::string((*upload)["document"].GetString()) + "\n", whole);
    EXPECT_EQ(listing().size(), 1u);
    EXPECT_EQ(countOf(readFile(profileFile()), "newestDive_"), 1);
}

// A computer gone for good: the set number of reconnects, each said, then the
// job fails within a bound, saying where the link went; nothing is recorded.
TEST_F(CliReconnect, AComputerGoneForGoodFailsAfterTheTriesAndRecordsNothing) {
    const auto fake = quickAir({"--piece", "10", "--disconnect-after", "4"});
    login();
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = cli({"upload", "--computer", "LDC Shearwater Perdix 2", "--port", kBle,
                                 "--retries", "2", "--access-code"},
                                kCodeHex + std::string("\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(reconnecting(1, 2) + reconnecting(2, 2)));
    EXPECT_THAT(r.err, HasSubstr(std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress +
                                 ") was lost while reading dive 2. 2 tries to reconnect failed." + kAdvice));
    EXPECT_EQ(fake->logged(std::string("connect ") + kAddress), 3);
    EXPECT_EQ(service->state()["uploads"].Size(), 0u);
    EXPECT_TRUE(listing().empty());
    EXPECT_THAT(readFile(profileFile()), Not(HasSubstr("newestDive_")));
}

// A computer that goes silent while BlueZ still holds the link: past the
// backend's timeout the agent ends the link and makes it again (or, with
// --retries 0, says it went silent).
TEST_F(CliReconnect, ASilentLinkIsEndedAndMadeAgain) {
    useStandin(LIBDC_STANDIN_09, kScenario + "ble_timeout 300\n");
    setenv("LIBDC_STANDIN_SCENARIO", extraEnv["LIBDC_STANDIN_SCENARIO"].c_str(), 1);
    const std::string whole = wholeDocument();
    {
        const auto fake = quickAir({"--piece", "10", "--stall-after", "4"});
        const ProgramResult r = cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, whole);
        EXPECT_EQ(fake->logged("stalled"), 1);
        EXPECT_EQ(fake->logged("dropped"), 0);
        EXPECT_THAT(r.err, HasSubstr(reconnecting(1, 3)));
        // The silent link, then the one that finished.
        EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 2);
        EXPECT_EQ(fake->logged(std::string("connect ") + kAddress), 2);
    }
    const auto fake = quickAir({"--piece", "10", "--stall-after", "4"});
    const ProgramResult r =
        cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--retries", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress +
                                 ") went silent while reading dive 2." + kAdvice));
    EXPECT_EQ(fake->logged(std::string("disconnect ") + kAddress), 1);
}

TEST_F(CliReconnect, RetriesTakeANumberFromZeroToTen) {
    for (const char* bad : {"-1", "11", "two", ""}) {
        const ProgramResult r =
            cli({"download", "--computer", "LDC Shearwater Perdix 2", "--port", kBle, "--retries", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_THAT(r.err, HasSubstr("--retries takes a number from 0 to 10")) << bad;
    }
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
