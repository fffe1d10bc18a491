// The device watch on a fake device tree: a known cable plugged in while the
// main window is hidden brings it forward once per plugging.
#include <chrono>

#include "foundation/Logger.h"
#include "ui/MainFrame.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui_app/AppHarness.h"

namespace app_test {
namespace {

constexpr char kAnnounced[] = "Connected device timer find a new device";

class DeviceWatch : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(start());
        main = getMainFrame();
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(cameOnScreen(main));
    }

    // The user closes the main window (it only hides). The X server's word
    // that the window was mapped must have come first: wxGTK marks a window
    // shown again when that word arrives after the window was hidden.
    void hideMain() {
        ASSERT_TRUE(cameOnScreen(main));
        pumpFor(300ms);
        main->Close();
        ASSERT_TRUE(pumpUntil([&] { return !onScreen(main); }, 5s));
    }

    // Runs the loop until the main window is on the display; the time it took,
    // or an hour when it did not come within `limit`.
    std::chrono::milliseconds timeToShow(std::chrono::milliseconds limit = 3s) {
        const auto from = std::chrono::steady_clock::now();
        if (!pumpUntil([&] { return onScreen(main); }, limit)) return std::chrono::hours(1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }

    // Out for a tick, then in again, with the main window hidden: a new
    // plugging, which brings it forward.
    void replugAndExpectShown() {
        unplugCable();
        EXPECT_TRUE(pumpUntil([&] { return !app->deviceNotified(); }, 3s));
        plugCable();
        EXPECT_LE(timeToShow().count(), 1500);
    }

    MainFrame* main = nullptr;
};

TEST_F(DeviceWatch, PlugWhileHiddenShowsOnceReplugAnnouncesAgain) {
    hideMain();
    pumpFor(1200ms);  // nothing plugged: the window stays hidden
    EXPECT_FALSE(onScreen(main));

    plugCable();
    EXPECT_LE(timeToShow().count(), 1500);
    EXPECT_EQ(countLines(kAnnounced), 1);
    EXPECT_TRUE(app->deviceNotified());
    pumpFor(1500ms);
    EXPECT_EQ(countLines(kAnnounced), 1);

    // Hidden again with the cable in: nothing.
    hideMain();
    pumpFor(2500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 1);

    // Out for a tick, then in again: announced again.
    unplugCable();
    EXPECT_TRUE(pumpUntil([&] { return !app->deviceNotified(); }, 3s));
    EXPECT_FALSE(onScreen(main));
    plugCable();
    EXPECT_LE(timeToShow().count(), 1500);
    EXPECT_EQ(countLines(kAnnounced), 2);
}

// Plugged in at start: the first tick finds the window shown and says
// nothing; once the user hides it, the next tick brings it back.
TEST_F(DeviceWatch, ACableInAtStartIsAnnouncedOnceTheWindowIsHidden) {
    plugCable();
    pumpFor(1500ms);
    EXPECT_EQ(countLines(kAnnounced), 0);
    EXPECT_FALSE(app->deviceNotified());
    hideMain();
    EXPECT_LE(timeToShow().count(), 1500);
    EXPECT_EQ(countLines(kAnnounced), 1);
}

// Plugged in at start, then "Upload Dives" hands the screen to the progress
// dialog: however many ticks pass, the main window stays away until the
// dialog gives the screen back, and that plugging is not announced later.
TEST_F(DeviceWatch, ACableInUseIsNeverAnnouncedOverAJob) {
    plugCable();
    pumpFor(1200ms);
    UploadDivesProgressDialog* progress = getUploadDivesProgressDialog();
    ASSERT_NE(progress, nullptr);
    setCurrentDialog(progress, true);
    main->Hide();
    pumpFor(3500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 0);

    setCurrentDialog(main, true);
    progress->Hide();
    ASSERT_LE(timeToShow().count(), 1500);
    hideMain();
    pumpFor(2500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 0);
    // A new plugging is announced as ever.
    replugAndExpectShown();
    EXPECT_EQ(countLines(kAnnounced), 1);
}

// A look that fails neither stops the watch nor counts as an unplugging.
TEST_F(DeviceWatch, AFailingPortListingChangesNothingAndTheWatchGoesOn) {
    hideMain();
    plugCable();
    ASSERT_LE(timeToShow().count(), 1500);
    hideMain();

    breakPortListing();
    Logger::clear();
    pumpFor(2500ms);
    EXPECT_GE(countLinesWith("Error listing serial ports"), 2);
    EXPECT_TRUE(app->timer()->IsRunning());
    EXPECT_TRUE(app->deviceNotified());
    EXPECT_FALSE(onScreen(main));

    // Listing again with the same cable in: it was never unplugged.
    repairPortListing();
    pumpFor(2500ms);
    EXPECT_FALSE(onScreen(main));
    EXPECT_EQ(countLines(kAnnounced), 0);

    // And the watch still works.
    replugAndExpectShown();
    EXPECT_EQ(countLines(kAnnounced), 1);
}

}  // namespace
}  // namespace app_test
