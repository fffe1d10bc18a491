// The port listing and the device watch where udev tells of pluggings: a
// umockdev test bed adds and removes USB serial adapters while the agent runs.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/PortEnumeration.h"
#include "platform/PortWatch.h"
#include "ui/MainFrame.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui_app/AppHarness.h"
#include "ui_udev/UdevBed.h"

namespace app_test {
namespace {

// The program starts itself again under umockdev-wrapper, before main, so
// that ctest and a developer can run it as it is.
__attribute__((constructor)) void runUnderUmockdev() {
    if (UdevBed::mocked()) return;
    std::ifstream in("/proc/self/cmdline");
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    if (words.empty()) return;
    const std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The preload library comes before the sanitizers' runtime.
    setenv("ASAN_OPTIONS", ((options.empty() ? options : options + ":") + "verify_asan_link_order=0").c_str(), 1);
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    for (std::size_t i = 1; i < words.size(); ++i) args.push_back(words[i].data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("umockdev-wrapper");
}

constexpr char kAnnounced[] = "Connected device timer find a new device";

TEST(UdevPorts, AdaptersComeAndGoWithTheirIdsSerialAndDriver) {
    ASSERT_TRUE(UdevBed::mocked()) << "run under umockdev-wrapper";
    UdevBed bed;
    std::string why;
    ASSERT_TRUE(platform::udevUsable("/sys", "/dev", &why)) << why;
    EXPECT_TRUE(platform::listSerialPorts().empty());

    const std::string prolific = bed.plug("ttyUSB10", 1, "067b", "2303", "PL0001", "pl2303");
    const std::string ftdi = bed.plug("ttyUSB2", 2, "0403", "6001", "FT0002", "ftdi_sio");
    const auto ports = platform::listSerialPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, "/dev/ttyUSB2");
    EXPECT_EQ(ports[0].vendorId, "0403");
    EXPECT_EQ(ports[0].productId, "6001");
    EXPECT_EQ(ports[0].serial, "FT0002");
    EXPECT_EQ(ports[0].driver, "ftdi_sio");
    EXPECT_EQ(ports[0].description, "USB Serial");  // not a cable of the support lists
    EXPECT_EQ(ports[1].name, "/dev/ttyUSB10");
    EXPECT_EQ(ports[1].vendorId, "067b");
    EXPECT_EQ(ports[1].serial, "PL0001");
    EXPECT_EQ(ports[1].driver, "pl2303");
    EXPECT_EQ(ports[1].description, "Prolific USB-to-Serial Comm Port");

    bed.unplug(prolific);
    const auto left = platform::listSerialPorts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "/dev/ttyUSB2");
    bed.unplug(ftdi);
    EXPECT_TRUE(platform::listSerialPorts().empty());
}

class UdevWatch : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(UdevBed::mocked()) << "run under umockdev-wrapper";
        // The system's own device tree, which umockdev's bed stands in for.
        unsetenv("SORVANE_SYSFS_ROOT");
        unsetenv("SORVANE_DEV_ROOT");
    }
    void TearDown() override {
        AppTest::TearDown();
        bed.reset();
    }

    void startHidden() {
        ASSERT_TRUE(start());
        main = getMainFrame();
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(cameOnScreen(main));
        hideMain();
    }
    // As the user closes it (it only hides), once the X server had it mapped.
    void hideMain() {
        ASSERT_TRUE(cameOnScreen(main));
        pumpFor(300ms);
        main->Close();
        ASSERT_TRUE(pumpUntil([&] { return !onScreen(main); }, 5s));
    }
    bool shows(std::chrono::milliseconds limit = 3s) {
        return pumpUntil([&] { return onScreen(main); }, limit);
    }

    std::unique_ptr<UdevBed> bed = std::make_unique<UdevBed>();
    MainFrame* main = nullptr;
};

TEST_F(UdevWatch, UsesUdevsEventsAndNoTimer) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(app->watchingPortEvents());
    EXPECT_EQ(app->timer(), nullptr);
    EXPECT_EQ(countLinesWith("Device watch: the system tells when a cable is plugged in"), 1);
    EXPECT_EQ(countLinesWith("Device watch: looking for a cable every second"), 0);
}

// Two known cables, a Prolific and Suunto's FTDI, each announced once per
// plugging; a generic FTDI adapter is no dive computer's cable.
TEST_F(UdevWatch, EachPluggingOfAKnownCableIsAnnouncedOnceAndAnUnknownAdapterIgnored) {
    startHidden();

    const std::string unknown = bed->plug("ttyUSB0", 1, "0403", "6001", "FT0001", "ftdi_sio");
    pumpFor(1500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 0);
    bed->unplug(unknown);

    const std::string prolific = bed->plug("ttyUSB1", 2, "067b", "2303");
    ASSERT_TRUE(shows());
    EXPECT_EQ(countLines(kAnnounced), 1);
    hideMain();
    pumpFor(1500ms);  // still in, and hidden again: nothing
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 1);

    bed->unplug(prolific);
    ASSERT_TRUE(pumpUntil([&] { return !app->deviceNotified(); }, 3s));
    EXPECT_FALSE(onScreen(main));
    const std::string suunto = bed->plug("ttyUSB1", 2, "0403", "f680", "SU0001", "ftdi_sio");
    ASSERT_TRUE(shows());
    EXPECT_EQ(countLines(kAnnounced), 2);

    hideMain();
    bed->unplug(suunto);
    ASSERT_TRUE(pumpUntil([&] { return !app->deviceNotified(); }, 3s));
    bed->plug("ttyUSB1", 2, "067b", "2303");
    ASSERT_TRUE(shows());
    EXPECT_EQ(countLines(kAnnounced), 3);
    // One result line per change of what the watch saw, none per look.
    EXPECT_EQ(countLinesWith("Autodetect : Found something"), 3);
    EXPECT_EQ(countLinesWith("Autodetect : Checking for potential known ports"), 1);
}

// The kernel tells a port's removal before its entry leaves sysfs, so a
// listing made at once still shows it. The event's word counts: the cable is
// out, and plugging it in right after is a new plugging, announced again.
TEST_F(UdevWatch, AFastUnplugAndReplugIsNeverMissed) {
    startHidden();
    const std::string prolific = bed->plug("ttyUSB1", 2, "067b", "2303");
    ASSERT_TRUE(shows());
    EXPECT_EQ(countLines(kAnnounced), 1);
    hideMain();
    for (int plugging = 2; plugging <= 4; ++plugging) {
        bed->tellRemoval(prolific);
        ASSERT_TRUE(pumpUntil([&] { return !app->deviceNotified(); }, 3s))
            << "the removal of plugging " << plugging - 1;
        EXPECT_EQ(platform::listSerialPorts().size(), 1u) << "the listing still shows the port";
        EXPECT_FALSE(onScreen(main)) << "an unplugging announced as a plugging";
        bed->tellPlugging(prolific);
        ASSERT_TRUE(shows()) << "plugging " << plugging << " was missed";
        EXPECT_EQ(countLines(kAnnounced), plugging);
        hideMain();
    }
    EXPECT_EQ(countLinesWith("Device watch: /dev/ttyUSB1 was unplugged"), 3);
}

// No event comes when the user hides the window, yet a cable that was in
// from the start is announced then, as the timer's next look would.
TEST_F(UdevWatch, ACableInAtStartIsAnnouncedOnceTheWindowIsHidden) {
    bed->plug("ttyUSB0", 1, "067b", "2303");
    ASSERT_TRUE(start());
    main = getMainFrame();
    ASSERT_NE(main, nullptr);
    pumpFor(500ms);
    EXPECT_EQ(countLines(kAnnounced), 0);
    hideMain();
    ASSERT_TRUE(shows());
    EXPECT_EQ(countLines(kAnnounced), 1);
}

// While a job is followed, a plugging is never announced.
TEST_F(UdevWatch, APluggingDuringAJobIsNotAnnounced) {
    ASSERT_TRUE(start());
    main = getMainFrame();
    ASSERT_TRUE(cameOnScreen(main));
    UploadDivesProgressDialog* progress = getUploadDivesProgressDialog();
    ASSERT_NE(progress, nullptr);
    setCurrentDialog(progress, true);
    main->Hide();
    bed->plug("ttyUSB0", 1, "067b", "2303");
    ASSERT_TRUE(pumpUntil([&] { return app->deviceNotified(); }, 3s));
    pumpFor(500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 0);
}

}  // namespace
}  // namespace app_test
