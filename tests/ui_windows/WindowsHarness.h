#pragma once
// What the main-window and progress-dialog tests share: one development
// service for the whole program (the agent reads its settings once per
// process), the stand-in libdivecomputer with a scenario per test, a fake
// device tree per test, a stand-in web browser, a fresh profile per test, and
// the two windows with their controls open to the tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_job/JobHarness.h"
#include "computers_factory/FakeSysfs.h"
#include "ui_support/UiTest.h"
#include "ui_windows/WindowProbes.h"

namespace windows_test {

using namespace ui_test;

// The stand-in library's models, the same in every scenario: the agent lists
// them once per process. "Emulator" shares its label with the Suunto emulator
// of the agent's own driver, which comes later in the factory's table.
inline constexpr char kDescriptors[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "descriptor \"Suunto\" \"Emulator\" 0x10002 0x0B serial\n";

// A job of the stand-in library that uploads three small dives.
inline constexpr char kThreeDives[] = "generate 3 20\n";

// The development service of this program ("ann" signs in with kEmail).
job_harness::DevService& service();
// Starts the service again on the same address with extra options (the
// agent's settings stay pointed at it); the accounts are made anew.
void restartService(const std::vector<std::string>& extra);
// The addresses the stand-in browser was asked to open, oldest first.
std::vector<std::string> openedInBrowser();

// Labels and ids of a choice's items, "label=id" each.
std::vector<std::string> itemsOf(wxChoice* choice);
std::string idOf(wxChoice* choice, int index);
int indexOfLabel(wxChoice* choice, const std::string& label);
// Whether the child is on the screen at its full height, inside its parent's
// area and over none of its shown siblings: laid out, not just flagged as shown.
bool laidOutInside(wxWindow* child);

class WindowsTest : public UiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Signs ann in through the agent, so that the session is in the profile.
    void signIn();
    // The stand-in library plays kDescriptors and then `body` from now on.
    void useScenario(const std::string& body);
    // Builds the main window (which restores a saved login) and the progress
    // dialog, joined as the application joins them.
    void openWindows();
    // Runs the event loop until no job runs and the progress dialog has stopped following it.
    bool waitForTheJobToEnd(std::chrono::milliseconds limit = 30s);

    std::string profile(const std::string& key) const;
    // The name of a port of the fake device tree, as the port listing gives it.
    static std::string portName(const std::string& tty);

    FakeSysfs sysfs;
    std::unique_ptr<MainProbe> main;
    std::unique_ptr<ProgressProbe> progress;
};

}  // namespace windows_test
