// The About box.
#include <gtest/gtest.h>

#include "ui/AboutDialog.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui_support/UiTest.h"

namespace {

using namespace ui_test;

// Using-declarations make AboutDilog's protected controls public here, so the tests can read the
// labels, bitmap, link and button directly.
class ShownAbout : public AboutDilog {
public:
    using AboutDilog::aboutText;
    using AboutDilog::iconBitmap;
    using AboutDilog::okButton;
    using AboutDilog::siteLink;
    using AboutDilog::titleText;
};

class About : public UiTest {};

constexpr int kAboutItem = 10006;  // the tray menu's "About"

TEST_F(About, ShowsTheNameInBoldAboveTheVersion) {
    ShownAbout about;
    about.Show();
    // Pumping events lets the shown box lay itself out before its fonts, sizes and positions are
    // read.
    pumpFor(50ms);
    EXPECT_EQ(utf8(about.GetTitle()), "About SorvaneAgent");
    EXPECT_EQ(utf8(about.titleText->GetLabel()), "SorvaneAgent");
    EXPECT_EQ(about.titleText->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(about.titleText->GetFont().GetPointSize(), wxNORMAL_FONT->GetPointSize());
    const std::string text = utf8(about.aboutText->GetLabel());
    // rfind with position 0 only matches at the start, so this requires the text to begin with the
    // version line.
    EXPECT_EQ(text.rfind("Version 1.0.3 build #20141029\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nSorvaneAgent is based on the libdivecomputer library\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_LT(about.titleText->GetPosition().y, about.aboutText->GetPosition().y);
    EXPECT_EQ(about.iconBitmap->GetBitmap().GetSize(), wxSize(128, 128));
    EXPECT_EQ(utf8(about.siteLink->GetURL()), "https://www.sorvane.com/");
    EXPECT_EQ(utf8(about.siteLink->GetLabel()), "https://www.sorvane.com/");
    EXPECT_GE(about.GetSize().GetWidth(), 400);
    // The longer text replaced the layout's own, and the dialog grew to it.
    for (wxWindow* w : std::initializer_list<wxWindow*>{about.aboutText, about.siteLink, about.okButton}) {
        EXPECT_GE(w->GetSize().GetWidth(), w->GetBestSize().GetWidth()) << utf8(w->GetLabel());
        EXPECT_GE(w->GetSize().GetHeight(), w->GetBestSize().GetHeight()) << utf8(w->GetLabel());
        // Each control's bottom-right corner, turned into client coordinates, must fall inside the
        // client area, so no control is cut off.
        EXPECT_TRUE(about.GetClientRect().Contains(about.ScreenToClient(w->GetScreenRect().GetBottomRight())))
            << utf8(w->GetLabel());
    }
}

// The tray's "About" shows the box without a modal loop; its Ok button hides it.
TEST_F(About, TheTraysAboutShowsTheBoxAndOkHidesIt) {
    ShownAbout about;
    // The tray shows this box as its About dialog; the last line clears it again before the stack
    // object is destroyed.
    setDialogs(nullptr, nullptr, &about);
    SorvaneAgentTaskBarIcon tray;
    wxCommandEvent choose(wxEVT_MENU, kAboutItem);
    // Sending the menu command with the About id reaches the tray's handler without opening its
    // menu; true means a handler took it.
    ASSERT_TRUE(tray.SafelyProcessEvent(choose));
    EXPECT_TRUE(cameOnScreen(&about));
    EXPECT_FALSE(about.IsModal());
    EXPECT_EQ(about.okButton->GetId(), wxID_OK);
    EXPECT_EQ(utf8(about.okButton->GetLabel()), "Ok");
    EXPECT_TRUE(about.okButton->IsThisEnabled());
    click(about.okButton);
    // The hide happens in event handling, so events are pumped for up to two seconds until it
    // does.
    EXPECT_TRUE(pumpUntil([&] { return !about.IsShown(); }, 2s));
    EXPECT_TRUE(modals().records().empty());
    setDialogs(nullptr, nullptr, nullptr);
}

}  // namespace
