// The window state the dialogs share, and the one box for unexpected errors.
#include <gtest/gtest.h>

#include <wx/menu.h>

#include <memory>

#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui_support/UiTest.h"

namespace {

using namespace ui_test;

// Menu item ids of the tray's menu as this test expects them; they must follow any change to the
// tray's ids.
constexpr int kUploadDivesItem = 10002;  // the tray menu's "Upload Dives"
constexpr int kLoginItem = 10005;        // its "Login" / "Logout"

class WindowState : public UiTest {
protected:
    // The current dialog and the login flag are shared state that outlives a test, so every test
    // ends with no current dialog and login enabled.
    void TearDown() override {
        setCurrentDialog(nullptr, false);
        setIsLoginEnable(true);
        UiTest::TearDown();
    }
};

TEST_F(WindowState, CurrentDialogIsStoredAndShownOrHidden) {
    wxDialog first(nullptr, wxID_ANY, "first");
    wxDialog second(nullptr, wxID_ANY, "second");
    // setCurrentDialog stores the pointer and shows or hides just that dialog as its flag says.
    setCurrentDialog(&first, true);
    EXPECT_EQ(currentDialog, &first);
    EXPECT_TRUE(first.IsShown());

    setCurrentDialog(&second, false);
    EXPECT_EQ(currentDialog, &second);
    EXPECT_FALSE(second.IsShown());
    EXPECT_TRUE(first.IsShown());  // only the named dialog changes

    setCurrentDialog(&first, false);
    EXPECT_FALSE(first.IsShown());
    // The tray's "Upload Dives" brings the current dialog forward.
    SorvaneAgentTaskBarIcon tray;
    wxCommandEvent choose(wxEVT_MENU, kUploadDivesItem);
    // Sent straight to the tray as a menu event; SafelyProcessEvent returns true only if a handler
    // processed it.
    ASSERT_TRUE(tray.SafelyProcessEvent(choose));
    EXPECT_TRUE(first.IsShown());
    EXPECT_FALSE(second.IsShown());
    // Bringing the dialog forward must not open any modal.
    EXPECT_TRUE(modals().records().empty());
}

// The tray's sign-in item follows the flag: off while a job has it.
TEST_F(WindowState, TheTraysSignInItemIsOffWhileAJobTakesTheLogin) {
    SorvaneAgentTaskBarIcon tray;
    // On, off, on: the menu is rebuilt each round and must follow the flag as set at build time,
    // including going back to enabled.
    for (const bool enabled : {true, false, true}) {
        setIsLoginEnable(enabled);
        // CreatePopupMenu hands back a new menu, which the unique_ptr frees each round.
        std::unique_ptr<wxMenu> menu(tray.CreatePopupMenu());
        const wxMenuItem* item = menu->FindItem(kLoginItem);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->IsEnabled(), enabled);
    }
}

TEST_F(WindowState, ReportErrorShowsOneModalBoxWithTheMessage) {
    struct Case {
        std::string message;
        std::string shown;
    };
    // Covers the empty message and one with UTF-8 bytes and printf-style %s %d, which must appear
    // literally rather than be formatted.
    const Case cases[] = {
        {"unable to display user picture", "Unexpected error:\nunable to display user picture"},
        {"Wrong e-mail or password", "Unexpected error:\nWrong e-mail or password"},
        {"", "Unexpected error:\n"},
        {"Tiefe \xC3\xBC"
         "ber 40 m: 100%s %d",
         "Unexpected error:\nTiefe \xC3\xBC"
         "ber 40 m: 100%s %d"},
    };
    for (const Case& c : cases) {
        // Clearing the records lets each case see only its own box.
        modals().reset();
        reportError(c.message);
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.message;
        EXPECT_EQ(boxes[0].message, c.shown);
        EXPECT_EQ(boxes[0].title, "SorvaneAgent");
        EXPECT_TRUE(boxes[0].style & wxOK);
        EXPECT_TRUE(boxes[0].style & wxCENTRE);
        // Only an OK button: neither the Cancel nor the Yes/No bits may be set.
        EXPECT_FALSE(boxes[0].style & (wxCANCEL | wxYES_NO));
    }
}

}  // namespace
