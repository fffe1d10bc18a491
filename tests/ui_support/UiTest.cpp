/*
 * Implements the shared helpers of the window tests: a bounded event pump that the waiting
 * functions build on, the modal hook that records message boxes and hands other dialogs to a
 * test's driver under a watchdog timer, and a display check done through a GTK function found at
 * run time. The seam keeps its records and settings until reset() restores the defaults.
 */
#include "ui_support/UiTest.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

namespace ui_test {

namespace {

void pumpOnce() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    // With no active loop nothing is dispatched, so pumpUntil only checks its condition until the
    // deadline passes.
    if (!loop) return;
    // Wait a little for a native event, then take what else is there, bounded
    // so that a busy source cannot keep us here.
    loop->DispatchTimeout(5);
    for (int i = 0; i < 100 && loop->Pending(); ++i) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    loop->ProcessIdle();
}

}  // namespace

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        // The condition is tested before the deadline, so a zero limit still checks it once, and
        // pumpFor(0) returns at once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pumpOnce();
    }
}

void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

ModalSeam::ModalSeam() {
    Register();
}

ModalSeam::~ModalSeam() {
    Unregister();
}

std::vector<ModalRecord> ModalSeam::messageBoxes() const {
    std::vector<ModalRecord> boxes;
    for (const ModalRecord& r : records_)
        if (r.className == "wxMessageDialog") boxes.push_back(r);
    return boxes;
}

void ModalSeam::reset() {
    records_.clear();
    driver_ = nullptr;
    limit_ = 60s;
    answer_ = wxID_OK;
}

int ModalSeam::Enter(wxDialog* dialog) {
    ModalRecord record;
    record.className = utf8(dialog->GetClassInfo()->GetClassName());
    record.title = utf8(dialog->GetTitle());
    // Returning anything but wxID_NONE keeps the box off the screen, and answer_ becomes its
    // ShowModal result.
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        record.className = "wxMessageDialog";
        record.message = utf8(box->GetMessage());
        if (!box->GetExtendedMessage().empty()) record.message += "\n" + utf8(box->GetExtendedMessage());
        record.style = box->GetMessageDialogStyle();
        records_.push_back(record);
        return answer_;
    }
    records_.push_back(record);
    if (!driver_) {
        ADD_FAILURE() << "a " << record.className << " titled '" << record.title
                      << "' was shown modally and no test drives it";
        // ADD_FAILURE lets the test go on, and wxID_CANCEL keeps the undriven dialog from running.
        return wxID_CANCEL;
    }
    auto watchdog = std::make_unique<wxTimer>();
    // The record is captured by value because records_ may grow and move before the timer fires.
    watchdog->Bind(wxEVT_TIMER, [dialog, record, this](wxTimerEvent&) {
        ADD_FAILURE() << "the " << record.className << " titled '" << record.title
                      << "' was still open after " << limit_.count() << " ms";
        if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
    });
    watchdog->StartOnce(static_cast<int>(limit_.count()));
    watchdogs_[dialog] = std::move(watchdog);
    // CallAfter defers the driver until the dialog's own modal loop runs, and wxID_NONE lets wx
    // show the dialog for real.
    wxTheApp->CallAfter([driver = driver_, dialog] { driver(dialog); });
    return wxID_NONE;
}

void ModalSeam::Exit(wxDialog* dialog) {
    // Erasing the entry destroys the timer, so a dialog that closes in time never trips the
    // watchdog.
    watchdogs_.erase(dialog);
}

bool onScreen(wxWindow* window) {
    // GTK is loaded with wx; its headers are not on this program's path.
    using Query = int (*)(void*);
    // The lookup is static, so it is done once per process.
    static const auto mapped = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "gtk_widget_get_mapped"));
    if (!mapped) {
        ADD_FAILURE() << "gtk_widget_get_mapped not found";
        return false;
    }
    return mapped(window->GetHandle()) != 0;
}

bool cameOnScreen(wxWindow* window) {
    return pumpUntil([window] { return onScreen(window); }, 5s);
}

std::string utf8(const wxString& text) {
    return text.utf8_string();
}

}  // namespace ui_test
