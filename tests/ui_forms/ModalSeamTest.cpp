// The test seam itself: the window tests rely on it never to hang and never to
// let a dialog or a wx assertion pass unnoticed.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include "ui_support/UiTest.h"

namespace {

using namespace ui_test;
using ::testing::HasSubstr;
using ::testing::ScopedFakeTestPartResultReporter;
using ::testing::TestPartResultArray;

// Adds a helper that turns the seam's failures into data, so a test can assert on them without
// failing itself.
class Seam : public UiTest {
protected:
    // Runs the work with the test's failures caught; returns their messages.
    template <typename Work>
    std::vector<std::string> failuresOf(Work work) {
        // Collects every failure reported inside the block; INTERCEPT_ONLY_CURRENT_THREAD leaves
        // failures from other threads to the real reporter.
        TestPartResultArray results;
        {
            ScopedFakeTestPartResultReporter reporter(
                ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // The reporter lives only for this block, so failures after it closes count against
            // the test as usual.
            work();
        }
        std::vector<std::string> messages;
        for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
        return messages;
    }
};

// Each answer is set before its box; every box is recorded in order with its message, title and
// style.
TEST_F(Seam, MessageBoxesAreAnsweredAndRecorded) {
    modals().answerMessagesWith(wxID_YES);
    // wxMessageBox returns wxYES rather than wxID_YES, so the seam's answer must come back in the
    // form each call returns.
    EXPECT_EQ(wxMessageBox("Delete the pending upload?", "Pending uploads", wxYES_NO | wxCENTRE), wxYES);
    modals().answerMessagesWith(wxID_NO);
    wxMessageDialog box(nullptr, "Second", "Title two", wxYES_NO);
    EXPECT_EQ(box.ShowModal(), wxID_NO);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, "Delete the pending upload?");
    EXPECT_EQ(boxes[0].title, "Pending uploads");
    EXPECT_TRUE(boxes[0].style & wxYES_NO);
    EXPECT_EQ(boxes[1].title, "Title two");
}

TEST_F(Seam, DialogWithoutDriverFailsAtOnce) {
    wxDialog dialog(nullptr, wxID_ANY, "Lonely");
    int result = 0;
    // With no driver set, ShowModal must return wxID_CANCEL at once and report exactly one failure
    // naming the dialog's title.
    const auto failures = failuresOf([&] { result = dialog.ShowModal(); });
    EXPECT_EQ(result, wxID_CANCEL);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("'Lonely' was shown modally and no test drives it"));
}

TEST_F(Seam, ForgottenDialogIsEndedAfterTheLimit) {
    wxDialog dialog(nullptr, wxID_ANY, "Forgotten");
    // The driver runs but does not end the dialog, so the seam itself ends it once the lowered 300
    // ms limit passes.
    modals().setTimeLimit(300ms);
    bool driven = false;
    modals().onDialog([&](wxDialog*) { driven = true; });
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto failures = failuresOf([&] { result = dialog.ShowModal(); });
    // At least the limit must have elapsed, showing the dialog stayed open until then.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(driven);
    EXPECT_EQ(result, wxID_CANCEL);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("'Forgotten' was still open after 300 ms"));
}

TEST_F(Seam, DriverEndsTheDialogItself) {
    wxDialog dialog(nullptr, wxID_ANY, "Driven");
    modals().onDialog([&](wxDialog* shown) {
        EXPECT_TRUE(shown->IsModal());
        shown->EndModal(wxID_APPLY);
    });
    // The code passed to EndModal comes back unchanged from ShowModal, and the dialog is recorded
    // once by title.
    EXPECT_EQ(dialog.ShowModal(), wxID_APPLY);
    ASSERT_EQ(modals().records().size(), 1u);
    EXPECT_EQ(modals().records()[0].title, "Driven");
}

TEST_F(Seam, WxAssertionsFailTheTest) {
    // wxFAIL_MSG must become exactly one test failure carrying its message.
    const auto failures = failuresOf([] { wxFAIL_MSG("the layout is broken"); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("the layout is broken"));
}

// Checks pumpUntil both ways: true once the timer sets the flag, false after the limit when the
// predicate never holds.
TEST_F(Seam, PumpRunsTimersAndGivesUpInTime) {
    wxTimer timer;
    bool fired = false;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
    timer.StartOnce(50);
    EXPECT_TRUE(pumpUntil([&] { return fired; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pumpUntil([] { return false; }, 100ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    // The 2 s upper bound catches a pump that keeps running far past its 100 ms limit.
    EXPECT_LT(took, 2s);
}

}  // namespace
