// The window state the dialogs share, and the one box for unexpected errors.
#include <gtest/gtest.h>

#include "ui/SorvaneAgentApp.h"
#include "ui_support/UiTest.h"

namespace {

using namespace ui_test;

class WindowState : public UiTest {
protected:
    void TearDown() override {
        setCurrentDialog(nullptr, false);
        setIsLoginEnable(true);
        UiTest::TearDown();
    }
};

TEST_F(WindowState, CurrentDialogIsStoredAndShownOrHidden) {
    wxDialog first(nullptr, wxID_ANY, "first");
    wxDialog second(nullptr, wxID_ANY, "second");
    setCurrentDialog(&first, true);
    EXPECT_EQ(currentDialog, &first);
    EXPECT_TRUE(first.IsShown());

    setCurrentDialog(&second, false);
    EXPECT_EQ(currentDialog, &second);
    EXPECT_FALSE(second.IsShown());
    EXPECT_TRUE(first.IsShown());  // only the named dialog changes

    setCurrentDialog(&first, false);
    EXPECT_FALSE(first.IsShown());
    // What the tray's "Upload Dives" does with the current dialog.
    currentDialog->Show();
    currentDialog->Raise();
    EXPECT_TRUE(first.IsShown());
    EXPECT_TRUE(modals().records().empty());
}

TEST_F(WindowState, LoginIsEnabledUntilAJobTakesIt) {
    EXPECT_TRUE(isLoginEnable);
    setIsLoginEnable(false);
    EXPECT_FALSE(isLoginEnable);
    setIsLoginEnable(true);
    EXPECT_TRUE(isLoginEnable);
}

TEST_F(WindowState, ReportErrorShowsOneModalBoxWithTheMessage) {
    struct Case {
        std::string message;
        std::string shown;
    };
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
        modals().reset();
        reportError(c.message);
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.message;
        EXPECT_EQ(boxes[0].message, c.shown);
        EXPECT_EQ(boxes[0].title, "SorvaneAgent");
        EXPECT_TRUE(boxes[0].style & wxOK);
        EXPECT_TRUE(boxes[0].style & wxCENTRE);
        EXPECT_FALSE(boxes[0].style & (wxCANCEL | wxYES_NO));
    }
}

}  // namespace
