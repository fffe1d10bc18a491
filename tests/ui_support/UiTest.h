#pragma once
// What the window tests share. Every ui test program runs with the main of
// UiTestMain.cpp: a wxApp on the X display that scripts/test starts (Xvfb), an
// active event loop, a private home folder, wx assertions as test failures,
// and the modal-dialog seam below, so that no test can hang on a dialog.

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui_support/UserActions.h"

class wxWindow;

namespace test_bus {
class PrivateBus;
}

namespace ui_test {

// The program's own session bus, which its main starts before the toolkit.
test_bus::PrivateBus& sessionBus();

using namespace std::chrono_literals;

// Runs the event loop (native events, wx's pending events and idle
// processing, so timers, update-UI events and CallAfter all happen) until the
// condition holds or the time is up; true when it held.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s);
// Runs the event loop for the given time.
void pumpFor(std::chrono::milliseconds time);

// One dialog that was asked to run modally.
struct ModalRecord {
    std::string className;  // e.g. "wxMessageDialog"
    std::string title;
    std::string message;  // message boxes only
    long style = 0;       // message boxes only: wxOK, wxCENTRE, ...
};

// Catches every modal run. Message boxes are never shown: they are recorded
// and answered at once. Any other dialog runs for real when a test has given a
// driver for it; the driver is called inside the dialog's own modal loop and
// may pump it. A dialog without a driver, or one still open after the time
// limit, fails the test and is ended with wxID_CANCEL.
class ModalSeam : public wxModalDialogHook {
public:
    ModalSeam();
    ~ModalSeam() override;

    // The answer message boxes give (wxID_OK unless a test says otherwise).
    void answerMessagesWith(int id) { answer_ = id; }
    void onDialog(std::function<void(wxDialog*)> driver) { driver_ = std::move(driver); }
    void setTimeLimit(std::chrono::milliseconds limit) { limit_ = limit; }

    const std::vector<ModalRecord>& records() const { return records_; }
    std::vector<ModalRecord> messageBoxes() const;
    // Forgets the records and the driver, and restores the defaults.
    void reset();

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<ModalRecord> records_;
    std::function<void(wxDialog*)> driver_;
    std::map<wxDialog*, std::unique_ptr<wxTimer>> watchdogs_;
    std::chrono::milliseconds limit_ = 60s;
    int answer_ = wxID_OK;
};

// The seam of this test program.
ModalSeam& modals();

// A fixture that starts every test with a clean seam.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override { modals().reset(); }
    void TearDown() override { modals().reset(); }
};

// Whether the toolkit has the window on the display. wx's own flag can say
// "shown" for a window that was hidden before the display mapped it.
bool onScreen(wxWindow* window);
// Runs the event loop until the window is on the display; false after 5 s.
bool cameOnScreen(wxWindow* window);

std::string utf8(const wxString& text);

// What the toolkit's error log was given while it lives (the application
// shows those errors in a box).
class ErrorLog : public wxLog {
public:
    ErrorLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~ErrorLog() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::string> errors;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        if (level == wxLOG_Error) errors.push_back(utf8(msg));
    }

private:
    wxLog* previous_;
};

}  // namespace ui_test
