// The agent's windows as a taskbar or window switcher sees them, read from the
// X server: each has a title, spelt "SorvaneAgent" where it names the
// application, and the application's icon; and a window that grows stays
// inside the screen.
#include <gmock/gmock.h>
#include <unistd.h>
#include <wx/display.h>

#include <algorithm>
#include <set>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "ui/AboutDialog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/WindowLook.h"
#include "ui_app/AppHarness.h"
#include "ui_app/XWindows.h"

namespace app_test {
namespace {

using ::testing::Contains;
using ::testing::UnorderedElementsAre;

std::set<std::string> titlesOnScreen() {
    std::set<std::string> titles;
    for (const WindowLook& look : windowLooksOf(getpid())) titles.insert(look.title);
    return titles;
}

TEST_F(AppTest, EveryWindowHasItsTitleAndTheApplicationsIcon) {
    ASSERT_TRUE(start());
    getUploadDivesProgressDialog()->Show();
    getAboutDialog()->Show();
    auto* ticket = new LogDialog;
    ticket->destroyWhenDone();
    ticket->Show();
    const std::set<std::string> expected = {"SorvaneAgent", "Upload Dives", "About SorvaneAgent", "Send Log"};
    ASSERT_TRUE(pumpUntil([&] { return titlesOnScreen() == expected; }, 10s))
        << ::testing::PrintToString(titlesOnScreen());
    for (const WindowLook& look : windowLooksOf(getpid())) {
        SCOPED_TRACE(look.title);
        // The sizes a taskbar (16 to 24) and a window switcher (48 and more) pick from.
        EXPECT_THAT(look.icons, Contains(16));
        EXPECT_THAT(look.icons, Contains(48));
        EXPECT_EQ(look.title.find("Sorvane agent"), std::string::npos);
    }
    ticket->Close();
    getUploadDivesProgressDialog()->Hide();
    getAboutDialog()->Hide();
}

// After sign-in the main window grows; placed near the screen's right edge,
// it moves left rather than leave the screen with its close box.
TEST_F(AppTest, AGrowingWindowStaysInsideTheScreen) {
    ASSERT_TRUE(start());
    MainFrame* main = getMainFrame();
    ASSERT_TRUE(cameOnScreen(main));
    const wxRect area = wxDisplay(0u).GetClientArea();
    const wxSize small = main->GetSize();
    main->Move(area.GetRight() + 1 - small.GetWidth(), area.GetBottom() + 1 - small.GetHeight());
    pumpFor(100ms);
    ProfileStore::current().write(profile_keys::kSelectPortManual, "1");  // the tallest upload panel
    main->loadUploadDivesPanel();
    pumpFor(100ms);
    const wxRect grown = main->GetRect();
    ASSERT_GT(grown.width, small.GetWidth());
    EXPECT_TRUE(area.Contains(grown)) << grown.x << "," << grown.y << " " << grown.width << "x"
                                      << grown.height << " in " << area.width << "x" << area.height;
}

}  // namespace
}  // namespace app_test
