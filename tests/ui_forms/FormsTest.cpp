// The dialog layouts: what a fresh dialog shows, and that every connected
// control event reaches its virtual handler (or, with the base handler, goes on
// to the dialog).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ui/sorvane_agent_forms.h"
#include "ui_support/UiTest.h"

namespace {

using namespace ui_test;

// The colour the tests expect behind each whole dialog; compared for exact equality, so a change
// to the layouts' colour must be matched here.
const wxColour kDialogColour(251, 175, 23);
// The colour expected behind every panel inside the dialogs: login, upload, port, progress and log
// panels.
const wxColour kPanelColour(251, 221, 161);

// Counts the calls of each overridden handler.
struct Calls {
    // Keyed by the name each override passes; operator[] inserts an absent key at zero before the
    // increment, so a first call yields 1 and a key never seen means the handler never ran.
    std::map<std::string, int> count;
    void operator()(const char* name) { ++count[name]; }
};

// Opens the generated main dialog's protected controls through using-declarations so tests can
// inspect and drive them, and overrides each handler to count instead of act.
class MainForm : public MainDialogBase {
public:
    using MainDialogBase::emailLabel;
    using MainDialogBase::emailText;
    using MainDialogBase::FBconnectButton;
    using MainDialogBase::hintText;
    using MainDialogBase::loggedInAsText;
    using MainDialogBase::loginButton;
    using MainDialogBase::loginPanel;
    using MainDialogBase::logoBitmap;
    using MainDialogBase::passwordLabel;
    using MainDialogBase::passwordText;
    using MainDialogBase::scanButton;
    using MainDialogBase::selectMakeChoice;
    using MainDialogBase::selectMakeLabel;
    using MainDialogBase::selectModelChoice;
    using MainDialogBase::selectModelLabel;
    using MainDialogBase::selectPortChoice;
    using MainDialogBase::selectPortLabel;
    using MainDialogBase::selectPortManualCheck;
    using MainDialogBase::selectPortPanel;
    using MainDialogBase::uploadDivesButton;
    using MainDialogBase::uploadDivesPanel;
    using MainDialogBase::userPictureBitmap;

    // No parent, so the dialog is top level; each test owns it on its stack.
    MainForm() : MainDialogBase(nullptr) {}
    // The tests compare the whole map, so a handler firing that a test did not expect fails the
    // comparison as surely as one that stays silent.
    Calls calls;

protected:
    // Both the button click and Enter in the password field land here, which is why the events
    // test expects "login" twice.
    void loginButtonOnButtonClick(wxCommandEvent&) override { calls("login"); }
    // Update-UI events count apart from clicks; the events test raises one with UpdateWindowUI.
    void loginButtonOnUpdateUI(wxUpdateUIEvent&) override { calls("loginUpdate"); }
    void FBconnectButtonOnButtonClick(wxCommandEvent&) override { calls("facebook"); }
    void FBconnectButtonOnUpdateUI(wxUpdateUIEvent&) override { calls("facebookUpdate"); }
    // A fresh choice is empty, so a test must append an item before it can select one and reach
    // this handler.
    void selectMakeChoiceOnChoice(wxCommandEvent&) override { calls("make"); }
    void selectModelChoiceOnChoice(wxCommandEvent&) override { calls("model"); }
    void scanButtonOnButtonClick(wxCommandEvent&) override { calls("scan"); }
    void uploadDivesButtonOnButtonClick(wxCommandEvent&) override { calls("upload"); }
};

// Same pattern for the upload progress dialog: its controls exposed, its two button handlers
// counted.
class ProgressForm : public UploadDivesProgressDialogBase {
public:
    using UploadDivesProgressDialogBase::actionButton;
    using UploadDivesProgressDialogBase::doneButton;
    using UploadDivesProgressDialogBase::percentText;
    using UploadDivesProgressDialogBase::progressGauge;
    using UploadDivesProgressDialogBase::progressPanel;
    using UploadDivesProgressDialogBase::statusText;

    ProgressForm() : UploadDivesProgressDialogBase(nullptr) {}
    Calls calls;

protected:
    void actionButtonOnButtonClick(wxCommandEvent&) override { calls("action"); }
    void doneButtonOnButtonClick(wxCommandEvent&) override { calls("done"); }
};

// Same pattern for the log dialog, which is given an explicit title and a 500x400 size; the size
// test relies on that size surviving construction.
class LogForm : public LogDialogBase {
public:
    using LogDialogBase::emailLabel;
    using LogDialogBase::emailText;
    using LogDialogBase::logPanel;
    using LogDialogBase::messageLabel;
    using LogDialogBase::messageText;
    using LogDialogBase::sendLogButton;
    using LogDialogBase::subjectLabel;
    using LogDialogBase::subjectText;
    using LogDialogBase::titleText;

    LogForm() : LogDialogBase(nullptr, wxID_ANY, "Send Log", wxDefaultPosition, wxSize(500, 400)) {}
    Calls calls;

protected:
    void OnClickSendLog(wxCommandEvent&) override { calls("send"); }
};

// The base classes' own handlers, unchanged: the events must go on to the dialog.
class PlainMainForm : public MainDialogBase {
public:
    using MainDialogBase::loginButton;
    using MainDialogBase::passwordText;
    // Overrides nothing, so the base classes' own handlers run and the event has to propagate to
    // handlers bound on the dialog.
    PlainMainForm() : MainDialogBase(nullptr) {}
};

// No additions; setup and teardown come from UiTest.
class Forms : public UiTest {};

TEST_F(Forms, FreshMainDialogShowsTheLoginPanelOnly) {
    MainForm form;
    form.Show();
    // Geometry is read only after the shown dialog has had its pending events pumped.
    pumpFor(50ms);

    EXPECT_TRUE(form.loginPanel->IsShown());
    EXPECT_FALSE(form.uploadDivesPanel->IsShown());
    // The actual size is checked with >= since a fitted dialog may be larger than its minimum,
    // while the minimum itself must be exactly 500x450.
    EXPECT_GE(form.GetSize().GetWidth(), 500);
    EXPECT_GE(form.GetSize().GetHeight(), 450);
    EXPECT_EQ(form.GetMinSize(), wxSize(500, 450));
    EXPECT_EQ(form.GetBackgroundColour(), kDialogColour);
    // The panel's name goes into the failure message so a failing iteration says which panel it
    // was.
    for (wxWindow* panel : {form.loginPanel, form.uploadDivesPanel, form.selectPortPanel})
        EXPECT_EQ(panel->GetBackgroundColour(), kPanelColour) << utf8(panel->GetName());

    // 200x26 matches the full_sorvane_grey_png entry in the images test, so the logo is shown at
    // its own size.
    EXPECT_EQ(form.logoBitmap->GetBitmap().GetSize(), wxSize(200, 26));
    EXPECT_EQ(utf8(form.emailLabel->GetLabel()), "E-Mail:");
    EXPECT_EQ(utf8(form.passwordLabel->GetLabel()), "Password:");
    EXPECT_EQ(utf8(form.loginButton->GetLabel()), "Login");
    EXPECT_EQ(form.loginButton->GetSize().GetHeight(), 40);
    // 145x32 matches the FBloginbutton_png picture, so the button shows that image unscaled.
    EXPECT_EQ(form.FBconnectButton->GetBitmapLabel().GetSize(), wxSize(145, 32));
    EXPECT_TRUE(form.emailText->IsEmpty());
    EXPECT_TRUE(form.passwordText->IsEmpty());
    // wxTE_PROCESS_ENTER makes Enter raise wxEVT_TEXT_ENTER, which the events test relies on to
    // sign in from this field.
    EXPECT_TRUE(form.passwordText->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(form.passwordText->HasFlag(wxTE_PROCESS_ENTER));
    for (wxTextCtrl* field : {form.emailText, form.passwordText}) {
        // Both fields must use a 13-point font of normal weight.
        EXPECT_EQ(field->GetFont().GetPointSize(), 13);
        EXPECT_EQ(field->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL);
    }
    // Both sign-in buttons share the row below the fields, side by side.
    EXPECT_EQ(form.loginButton->GetPosition().y, form.FBconnectButton->GetPosition().y);
    // Login sits left of the other sign-in button, and the next check puts the row beneath the
    // password field (larger y is lower).
    EXPECT_LT(form.loginButton->GetPosition().x, form.FBconnectButton->GetPosition().x);
    EXPECT_GT(form.loginButton->GetPosition().y, form.passwordText->GetPosition().y);
}

// Reads the upload panel's controls without showing the dialog, then shows it with the panels
// swapped to check nothing is clipped.
TEST_F(Forms, UploadPanelHoldsTheComputerChoices) {
    MainForm form;
    EXPECT_EQ(utf8(form.loggedInAsText->GetLabel()), "Logged in as...");
    EXPECT_EQ(form.userPictureBitmap->GetSize(), wxSize(100, 100));
    // The pictures in the images test are 128x128, so a 100x100 bitmap means the icon was scaled
    // down to fit.
    EXPECT_EQ(form.userPictureBitmap->GetBitmap().GetSize(), wxSize(100, 100));  // the whole icon, scaled
    // The trailing spaces are part of the expected label; the comparison is exact.
    EXPECT_EQ(utf8(form.selectMakeLabel->GetLabel()), "Select Make:  ");
    EXPECT_EQ(utf8(form.selectModelLabel->GetLabel()), "Select Model:");
    EXPECT_EQ(utf8(form.selectPortLabel->GetLabel()), "Select port:");
    EXPECT_EQ(utf8(form.selectPortManualCheck->GetLabel()), "Always select port manually");
    EXPECT_FALSE(form.selectPortManualCheck->GetValue());
    EXPECT_EQ(utf8(form.hintText->GetLabel()),
              "Connect your dive computer to your PC, put it in \"PC\" mode and then you are ready to hit "
              "\"Upload dives\"\nbutton.");
    EXPECT_EQ(utf8(form.uploadDivesButton->GetLabel()), "Upload Dives");
    // Beside the port choice, for the working class to show for Bluetooth models.
    EXPECT_EQ(utf8(form.scanButton->GetLabel()), "Scan");
    // Hidden in a fresh dialog and placed on the port panel, not on the dialog itself.
    EXPECT_FALSE(form.scanButton->IsShown());
    EXPECT_EQ(form.scanButton->GetParent(), form.selectPortPanel);
    // All three choices start empty; the events test appends items before choosing.
    for (wxChoice* choice : {form.selectMakeChoice, form.selectModelChoice, form.selectPortChoice})
        EXPECT_EQ(choice->GetCount(), 0u);

    // Shown in place of the login panel, the upload panel lays out its controls
    // without clipping them.
    form.loginPanel->Hide();
    // Layout recomputes positions for the new panel set and Fit resizes the dialog to the sizer's
    // needs before it is shown.
    form.uploadDivesPanel->Show();
    form.Layout();
    form.GetSizer()->Fit(&form);
    form.Show();
    pumpFor(50ms);
    for (wxWindow* w : std::initializer_list<wxWindow*>{form.selectMakeLabel, form.selectModelLabel,
                                                        form.selectPortManualCheck, form.hintText,
                                                        form.uploadDivesButton}) {
        // Each control must get at least its best size in both directions, which is what "without
        // clipping" means here; the label names the failing control.
        EXPECT_GE(w->GetSize().GetWidth(), w->GetBestSize().GetWidth()) << utf8(w->GetLabel());
        EXPECT_GE(w->GetSize().GetHeight(), w->GetBestSize().GetHeight()) << utf8(w->GetLabel());
    }
}

// Drives each connected control once, plus Enter in the password field, then compares the whole
// call map so both missing and extra calls fail.
TEST_F(Forms, MainDialogEventsReachTheirHandlers) {
    MainForm form;
    click(form.loginButton);
    pressEnter(form.passwordText);  // Enter in the password field signs in too
    click(form.FBconnectButton);
    // Appending gives index 0 something to select.
    form.selectMakeChoice->Append("Suunto");
    choose(form.selectMakeChoice, 0);
    form.selectModelChoice->Append("Vyper");
    choose(form.selectModelChoice, 0);
    click(form.scanButton);
    click(form.uploadDivesButton);
    // UpdateWindowUI sends a wxUpdateUIEvent straight to the button, giving each update handler
    // exactly one call.
    form.loginButton->UpdateWindowUI();
    form.FBconnectButton->UpdateWindowUI();

    // Expected: login 2 (click plus Enter in the password field), every other handler 1.
    EXPECT_EQ(form.calls.count, (std::map<std::string, int>{{"login", 2},
                                                            {"loginUpdate", 1},
                                                            {"facebook", 1},
                                                            {"facebookUpdate", 1},
                                                            {"make", 1},
                                                            {"model", 1},
                                                            {"scan", 1},
                                                            {"upload", 1}}));
    // Enter in the email field is not wired to login, so the count stays at 2.
    pressEnter(form.emailText);  // not connected
    EXPECT_EQ(form.calls.count["login"], 2);
}

// The plain form keeps the base handlers; handlers bound on the dialog itself count what gets past
// them.
TEST_F(Forms, BaseHandlersLetTheEventGoOn) {
    PlainMainForm form;
    int reachedDialog = 0;
    // Command events propagate from a control to its parent window, so these run only if the base
    // handler lets the event go on.
    form.Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++reachedDialog; });
    form.Bind(wxEVT_TEXT_ENTER, [&](wxCommandEvent&) { ++reachedDialog; });
    click(form.loginButton);
    pressEnter(form.passwordText);
    // One for the click and one for Enter; fewer means a base handler kept an event.
    EXPECT_EQ(reachedDialog, 2);
}

// Checks the progress dialog's starting texts and gauge, then the buttons' placement, then that
// every click is counted.
TEST_F(Forms, FreshProgressDialog) {
    ProgressForm form;
    form.Show();
    pumpFor(50ms);
    EXPECT_EQ(utf8(form.statusText->GetLabel()), "Status:");
    EXPECT_EQ(form.progressGauge->GetRange(), 100);
    EXPECT_EQ(form.progressGauge->GetValue(), 0);
    EXPECT_EQ(utf8(form.percentText->GetLabel()), "100%");
    // The percent label's fixed 50-pixel width is checked exactly, not as a minimum.
    EXPECT_EQ(form.percentText->GetSize().GetWidth(), 50);
    EXPECT_EQ(utf8(form.actionButton->GetLabel()), "Cancel");
    EXPECT_EQ(utf8(form.doneButton->GetLabel()), "Finalize on Sorvane");
    EXPECT_GE(form.GetSize().GetWidth(), 450);
    EXPECT_EQ(form.GetBackgroundColour(), kDialogColour);
    EXPECT_EQ(form.progressPanel->GetBackgroundColour(), kPanelColour);

    // The two buttons stacked on the right, Cancel above.
    const wxRect action = form.actionButton->GetRect();
    const wxRect done = form.doneButton->GetRect();
    // A shared right edge puts both buttons in one right-aligned column; Cancel's bottom above
    // Done's top means they are stacked without overlap.
    EXPECT_EQ(action.GetRight(), done.GetRight());
    EXPECT_LT(action.GetBottom(), done.GetTop());
    // A left edge past half the panel's client width places the column on the right side.
    EXPECT_GT(action.GetLeft(), form.progressPanel->GetClientSize().GetWidth() / 2);

    click(form.actionButton);
    click(form.doneButton);
    click(form.doneButton);
    // Done was clicked twice to show each click calls the handler again: action 1, done 2.
    EXPECT_EQ(form.calls.count, (std::map<std::string, int>{{"action", 1}, {"done", 2}}));
}

TEST_F(Forms, LogDialogKeepsTheSizeItIsGiven) {
    LogForm form;
    // Checked without Show or a pump, so this is the size the constructor left in place.
    EXPECT_EQ(form.GetSize(), wxSize(500, 400));  // not fitted to its content
    EXPECT_EQ(utf8(form.titleText->GetLabel()), "Send Log");
    // The title must be 20-point bold.
    EXPECT_EQ(form.titleText->GetFont().GetPointSize(), 20);
    EXPECT_EQ(form.titleText->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(utf8(form.emailLabel->GetLabel()), "Email");
    EXPECT_EQ(utf8(form.subjectLabel->GetLabel()), "Subject");
    EXPECT_EQ(utf8(form.messageLabel->GetLabel()), "Message");
    // The message field must take several lines.
    EXPECT_TRUE(form.messageText->IsMultiLine());
    EXPECT_EQ(utf8(form.sendLogButton->GetLabel()), "Send Log");
    EXPECT_EQ(form.logPanel->GetBackgroundColour(), kPanelColour);
    click(form.sendLogButton);
    EXPECT_EQ(form.calls.count["send"], 1);
}

}  // namespace
