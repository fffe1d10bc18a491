// The main window with Bluetooth dive computers: the Scan button beside the
// port choice, against the test's own BlueZ on a private system bus, and the
// PIN a computer shows while it pairs, asked in a box of the window thread.
// The stand-in library adds a Bluetooth LE model (Shearwater Perdix 2) to the
// usual ones; the program's list of computers keeps it for the whole process,
// so these tests are a program of their own.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/BleAccessCodes.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "support/FakeBluezRun.h"
#include "support/PrivateBus.h"
#include "support/TestPaths.h"
#include "ui/BluetoothPin.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_windows/WindowsHarness.h"

namespace windows_test {
namespace {

using job_harness::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

constexpr char kAddress[] = "C4:7C:8D:6A:01:FF";
const std::string kBle = std::string("ble:") + kAddress;
constexpr char kCodeHex[] = "1032547698BADCFE0123456789ABCDEF";
constexpr char kPin[] = "123456";

// The Bluetooth LE model, in every scenario of this program.
constexpr char kPerdix[] = "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n";
// The computer behind the test's BlueZ: it pairs with the PIN once, then with
// the code it gave.
const std::string kPairingComputer = std::string(kPerdix) + "ble_name \"Perdix 2\"\nble_access " + kCodeHex + " " +
                                     kPin + "\ngenerate 3 30\n";

const char kScanning[] = "Scanning\u2026";
const char kLooking[] = "Looking for Bluetooth dive computers\u2026";
const char kNoneFound[] = "No Bluetooth dive computer found";
const char kPairing[] = "Bluetooth pairing";

// The window thread's longest time away from its event loop: every turn of
// the loop comes back to the test's condition, so the longest time between
// two of its calls is the longest the window did not answer. Time the thread
// spent ready but waiting for a processor (a machine busy with other tests
// and builds) is not the window's doing and does not count.
class StallWatch {
public:
    void beat() {
        const Clock::time_point now = Clock::now();
        const std::chrono::nanoseconds queued = queuedTime();
        const auto away = (now - last_) - (queued - lastQueued_);
        longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(away));
        last_ = now;
        lastQueued_ = queued;
    }
    // From now: what runs before the next beat (a click) counts too.
    void restart() {
        last_ = Clock::now();
        lastQueued_ = queuedTime();
    }
    std::chrono::milliseconds longest() const { return longest_; }

private:
    // The calling thread's time on the run queue so far (the kernel's
    // schedstat: run time, time waiting to run, time slices); zero where the
    // kernel keeps no such count.
    static std::chrono::nanoseconds queuedTime() {
        std::ifstream in("/proc/thread-self/schedstat");
        unsigned long long running = 0, waiting = 0;
        if (!(in >> running >> waiting)) return std::chrono::nanoseconds(0);
        return std::chrono::nanoseconds(waiting);
    }

    Clock::time_point last_ = Clock::now();
    std::chrono::nanoseconds lastQueued_{0};
    std::chrono::milliseconds longest_{0};
};

// Every text a dialog shows, its lines joined.
std::string textsOf(wxWindow* window) {
    std::string texts;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child)) texts += utf8(text->GetLabel());
        texts += textsOf(child);
    }
    return texts;
}

wxTextCtrl* fieldOf(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* field = dynamic_cast<wxTextCtrl*>(child)) return field;
        if (wxTextCtrl* inner = fieldOf(child)) return inner;
    }
    return nullptr;
}

// Types into the box's field and presses one of its buttons, as the diver does.
void answer(wxDialog* box, const std::string& typed, int button) {
    wxTextCtrl* field = fieldOf(box);
    ASSERT_NE(field, nullptr);
    field->ChangeValue(wxString::FromUTF8(typed));
    wxWindow* pressed = box->FindWindow(button);
    ASSERT_NE(pressed, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button);
    event.SetEventObject(pressed);
    pressed->ProcessWindowEvent(event);
}

// The name assistive technologies read for the widget (GTK's ATK object; GTK
// and ATK are loaded with wx, their headers are not on this program's path).
std::string accessibleName(wxWindow* window) {
    using Accessible = void* (*)(void*);
    using Name = const char* (*)(void*);
    static const auto accessible = reinterpret_cast<Accessible>(dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
    static const auto name = reinterpret_cast<Name>(dlsym(RTLD_DEFAULT, "atk_object_get_name"));
    if (!accessible || !name) return "(no ATK)";
    void* object = accessible(window->GetHandle());
    const char* text = object ? name(object) : nullptr;
    return text ? text : "";
}

class BluetoothWindow : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        // As the tray program does, before the first list of computers.
        useBluetoothLE();
        useScenario(kPerdix);
        // Never the machine's own Bluetooth: a system bus of the test's.
        bus = std::make_unique<test_bus::PrivateBus>(busFolder.path());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    void TearDown() override {
        WindowsTest::TearDown();  // the window, and with it its scan, goes first
        air.reset();
        bus.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The test's BlueZ with these devices (ADDRESS,NAME[,options]); the
    // computer answers through the stand-in library and its scenario.
    void startBluez(const std::vector<std::string>& devices) {
        std::vector<std::string> args;
        for (const std::string& device : devices) args.insert(args.end(), {"--device", device});
        air = std::make_unique<test_bluez::FakeBluezRun>(*bus, LIBDC_STANDIN, args);
    }

    // Signed in, the upload panel open with the model chosen as the diver chooses it.
    void openWithModel(const std::string& make, const std::string& model) {
        signIn();
        openWindows();
        const int m = indexOfLabel(main->selectMakeChoice, make);
        ASSERT_GE(m, 0) << make;
        choose(main->selectMakeChoice, m);
        const int n = indexOfLabel(main->selectModelChoice, model);
        ASSERT_GE(n, 0) << model;
        choose(main->selectModelChoice, n);
        ASSERT_TRUE(cameOnScreen(main.get()));
    }

    // Presses Scan and runs the event loop until the button is back.
    bool scan() {
        click(main->scanButton);
        return pumpUntil([&] { return main->scanButton->IsEnabled(); }, 30s);
    }

    std::string scanLabel() const { return utf8(main->scanButton->GetLabel()); }
    std::string selectedPort() const { return utf8(main->selectPortChoice->GetStringSelection()); }
    std::string selectedPortId() const {
        return idOf(main->selectPortChoice, main->selectPortChoice->GetSelection());
    }

    TempDir busFolder;
    std::unique_ptr<test_bus::PrivateBus> bus;
    std::unique_ptr<test_bluez::FakeBluezRun> air;
};

// The scan runs beside the window: the window answers all along, says it is
// scanning, lists the computer as soon as it is found and selects it at the
// end; a device that is no dive computer is left out. The port list's
// refresh keeps it, and another model drops it.
TEST_F(BluetoothWindow, ScanListsTheComputerFoundWhileTheWindowGoesOn) {
    startBluez({std::string(kAddress) + ",Perdix 2", "F8:DF:15:2A:9B:10,JBL Flip 5"});
    openWithModel("Shearwater", "Perdix 2");
    ASSERT_TRUE(main->scanButton->IsShown());
    EXPECT_TRUE(laidOutInside(main->selectPortPanel));
    EXPECT_TRUE(laidOutInside(main->scanButton));
    EXPECT_EQ(scanLabel(), "Scan");
    main->_ports_timer->Stop();  // the refreshes come from the test
    pumpFor(500ms);  // the window's first drawing is not the scan's

    StallWatch watch;
    bool foundWhileScanning = false;
    bool alwaysScanningUntilTheEnd = true;
    watch.restart();
    click(main->scanButton);
    EXPECT_EQ(scanLabel(), kScanning);
    EXPECT_FALSE(main->scanButton->IsEnabled());
    EXPECT_EQ(selectedPort(), kLooking);
    const bool ended = pumpUntil(
        [&] {
            watch.beat();
            if (main->scanButton->IsEnabled()) return true;
            alwaysScanningUntilTheEnd = alwaysScanningUntilTheEnd && scanLabel() == kScanning;
            foundWhileScanning = foundWhileScanning || indexOfLabel(main->selectPortChoice, "Perdix 2 (Bluetooth LE)") >= 0;
            return false;
        },
        30s);
    ASSERT_TRUE(ended) << "the scan did not end";
    // The scan waits seconds for the air: on the window thread it would stall
    // it that long. The 50 ms goal for a stall is measured by ui_poll_bench;
    // here a busy machine or a sanitizer build must not fail the test.
    EXPECT_LT(watch.longest().count(), 1000) << "the window thread stalled while the scan ran";
    EXPECT_TRUE(alwaysScanningUntilTheEnd);
    EXPECT_TRUE(foundWhileScanning) << "the computer was listed only once the scan had ended";

    EXPECT_EQ(scanLabel(), "Scan");
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("Perdix 2 (Bluetooth LE)=" + kBle));
    EXPECT_EQ(selectedPortId(), kBle);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_GE(air->logged("discovery-start"), 1);
    EXPECT_EQ(air->logged("discovery-start"), air->logged("discovery-stop"));

    // A cable plugged in meanwhile: the refresh lists it and keeps the computer chosen.
    sysfs.addUsbSerial("ttyUSB0", 1, "0403", "f680");
    for (int i = 0; i < 10; ++i) main->tick();
    EXPECT_THAT(itemsOf(main->selectPortChoice),
                ElementsAre("Suunto USB Serial Port=" + portName("ttyUSB0"), "Perdix 2 (Bluetooth LE)=" + kBle));
    EXPECT_EQ(selectedPortId(), kBle);

    // Another model has no Scan, and the Perdix found is not one of its ports.
    choose(main->selectMakeChoice, indexOfLabel(main->selectMakeChoice, "Suunto"));
    EXPECT_FALSE(main->scanButton->IsShown());
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("Suunto USB Serial Port=" + portName("ttyUSB0")));
}

// A computer reached over Bluetooth only has no cable to detect: "Upload
// Dives" before a scan found it says how to find it, and starts nothing.
TEST_F(BluetoothWindow, UploadBeforeAScanSaysToScan) {
    openWithModel("Shearwater", "Perdix 2");
    Logger::clear();
    click(main->uploadDivesButton);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(
        boxes[0].message,
        "Press \"Scan\" to look for your dive computer over Bluetooth, choose it in the port list, then "
        "press \"Upload Dives\" again.");
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
    EXPECT_THAT(Logger::toString(), Not(HasSubstr("Checking for interesting ports")));
    EXPECT_FALSE(SorvaneAgent::instance().isUploadDivesRuning());
    EXPECT_EQ(currentDialog, main.get());
}

TEST_F(BluetoothWindow, NothingFoundIsSaidInThePortChoice) {
    startBluez({"F8:DF:15:2A:9B:10,JBL Flip 5"});
    openWithModel("Shearwater", "Perdix 2");
    ASSERT_TRUE(scan());
    EXPECT_EQ(scanLabel(), "Scan");
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre(std::string(kNoneFound) + "="));
    EXPECT_EQ(selectedPort(), kNoneFound);
    EXPECT_THAT(modals().records(), IsEmpty());
}

// No Bluetooth service on the bus: the window's error box says so, and the
// window is as before the press.
TEST_F(BluetoothWindow, WithoutBluetoothTheErrorIsShown) {
    openWithModel("Shearwater", "Perdix 2");
    ASSERT_TRUE(scan());
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, StartsWith("Unexpected error:\nBluetooth is not available"));
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
    EXPECT_EQ(scanLabel(), "Scan");
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));
}

// Scan is there for Bluetooth models only, and tells assistive technologies its label.
TEST_F(BluetoothWindow, ScanIsOfferedForBluetoothModelsOnly) {
    openWithModel("Suunto", "Vyper");
    EXPECT_FALSE(main->scanButton->IsShown());
    EXPECT_FALSE(main->selectPortPanel->IsShown());
    choose(main->selectMakeChoice, indexOfLabel(main->selectMakeChoice, "Shearwater"));
    EXPECT_TRUE(main->scanButton->IsShown());
    EXPECT_TRUE(main->selectPortPanel->IsShown());
    ASSERT_TRUE(pumpUntil([&] { return onScreen(main->scanButton); }, 5s));
    EXPECT_EQ(accessibleName(main->scanButton), "Scan");
    EXPECT_TRUE(laidOutInside(main->scanButton));
}

// Asked from another thread, the PIN box comes up on the window thread with
// the computer's address, and what the diver types goes back to the asker;
// Cancel gives no PIN.
TEST_F(BluetoothWindow, PinIsAskedInTheWindowForTheDownloadsThread) {
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        modals().reset();
        std::string shown;
        bool onWindowThread = false;
        modals().onDialog([&](wxDialog* box) {
            onWindowThread = wxIsMainThread();
            shown = textsOf(box);
            answer(box, "  654321 ", ok ? wxID_OK : wxID_CANCEL);
        });
        std::atomic<bool> done{false};
        std::string pin = "(none)";
        std::thread asker([&] {
            pin = askBluetoothPin(kAddress);
            done = true;
        });
        const bool answered = pumpUntil([&] { return done.load(); }, 20s);
        if (!answered) stopAskingBluetoothPins();  // so that the asker ends
        asker.join();
        ASSERT_TRUE(answered);
        ASSERT_EQ(modals().records().size(), 1u);
        EXPECT_EQ(modals().records()[0].title, kPairing);
        EXPECT_TRUE(onWindowThread);
        EXPECT_EQ(shown, std::string("The dive computer at ") + kAddress +
                             " shows a PIN. Enter it to pair the computer with this agent:");
        EXPECT_EQ(pin, ok ? "654321" : "");
    }
}

// A link that drops in the middle of the upload: the progress window says it
// is reconnected, the download goes on, and the upload holds every dive once.
TEST_F(BluetoothWindow, ADroppedLinkIsSaidInTheProgressWindowAndTheUploadGoesOn) {
    useScenario(std::string(kPerdix) + "ble_name \"Perdix 2\"\ngenerate 3 30\n");
    air = std::make_unique<test_bluez::FakeBluezRun>(
        *bus, LIBDC_STANDIN,
        std::vector<std::string>{"--device", std::string(kAddress) + ",Perdix 2,known", "--piece", "10",
                                 "--disconnect-after", "4", "--back-after-ms", "0", "--services-ms", "50"});
    // The computer downloaded from before: chosen without a scan.
    ProfileStore::current().write("dive_computer_bluetooth", kBle + "\tLDC Shearwater Perdix 2\tPerdix 2");
    openWithModel("Shearwater", "Perdix 2");
    ASSERT_EQ(selectedPortId(), kBle);
    const unsigned before = service().uploadCount();
    click(main->uploadDivesButton);
    // The first reconnect waits a second: the poll sees it.
    const std::string reconnecting = "Link lost, reconnecting (1 of 3)\u2026";
    EXPECT_TRUE(pumpUntil([&] { return utf8(progress->statusText->GetLabel()) == reconnecting; }, 30s))
        << utf8(progress->statusText->GetLabel());
    ASSERT_TRUE(waitForTheJobToEnd(60s));
    EXPECT_EQ(SorvaneAgent::instance().getErrors(), "");
    EXPECT_EQ(air->logged("dropped"), 1);
    ASSERT_EQ(service().uploadCount(), before + 1);
    const auto state = service().state();
    const auto& uploads = state["uploads"];
    EXPECT_EQ(job_harness::countOf(uploads[uploads.Size() - 1]["document"].GetString(), "<DIVE>"), 3);
}

// The computer found, "Upload Dives" downloads it over Bluetooth LE: its PIN
// is asked once, in the window, and the code it then gives is kept, so the
// next upload asks nothing.
TEST_F(BluetoothWindow, ScannedComputerUploadsAndItsPinIsAskedOnce) {
    useScenario(kPairingComputer);
    // The test's BlueZ plays the computer from the same scenario.
    startBluez({std::string(kAddress) + ",Perdix 2"});
    openWithModel("Shearwater", "Perdix 2");
    ASSERT_TRUE(scan());
    ASSERT_EQ(selectedPortId(), kBle);
    int asked = 0;
    std::string shown;
    modals().onDialog([&](wxDialog* box) {
        ++asked;
        shown = textsOf(box);
        answer(box, kPin, wxID_OK);
    });
    const unsigned before = service().uploadCount();

    click(main->uploadDivesButton);
    ASSERT_TRUE(waitForTheJobToEnd(60s));
    EXPECT_EQ(SorvaneAgent::instance().getErrors(), "");
    EXPECT_EQ(asked, 1);
    EXPECT_THAT(shown, HasSubstr(kAddress));
    EXPECT_EQ(service().uploadCount(), before + 1);
    EXPECT_FALSE(ble_access_codes::stored(kAddress).empty());

    click(main->uploadDivesButton);
    ASSERT_TRUE(waitForTheJobToEnd(60s));
    EXPECT_EQ(SorvaneAgent::instance().getErrors(), "");
    EXPECT_EQ(asked, 1) << "the PIN was asked again";
    EXPECT_EQ(service().uploadCount(), before + 2);
    for (const ModalRecord& record : modals().records()) {
        if (record.className != "wxMessageDialog") {
            EXPECT_EQ(record.title, kPairing);
        }
    }

    // Another time the window opens, the computer is offered and chosen without a scan.
    EXPECT_EQ(profile("dive_computer_bluetooth"), kBle + "\tLDC Shearwater Perdix 2\tPerdix 2");
    openWindows();
    ASSERT_TRUE(cameOnScreen(main.get()));
    EXPECT_EQ(utf8(main->selectModelChoice->GetStringSelection()), "Perdix 2");
    EXPECT_TRUE(main->scanButton->IsShown());
    EXPECT_EQ(selectedPortId(), kBle);
    EXPECT_EQ(air->logged("discovery-start"), 1) << "no second scan";
}

}  // namespace
}  // namespace windows_test
