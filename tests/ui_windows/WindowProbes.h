#pragma once
// The main window and the progress dialog with their controls and state open
// to the tests and the screenshots.

#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/UploadDivesProgressDialog.h"

namespace windows_test {

// The controls and state of the main window.
class MainProbe : public MainFrame {
public:
    using MainFrame::_manual_port_offered;
    using MainFrame::_ports_timer;
    using MainFrame::emailText;
    using MainFrame::_libdc_hint_text;
    using MainFrame::FBconnectButton;
    using MainFrame::hintText;
    using MainFrame::loggedInAsText;
    using MainFrame::loginButton;
    using MainFrame::loginPanel;
    using MainFrame::onTimer;
    using MainFrame::passwordText;
    using MainFrame::scanButton;
    using MainFrame::selectMakeChoice;
    using MainFrame::selectModelChoice;
    using MainFrame::selectPortChoice;
    using MainFrame::selectPortManualCheck;
    using MainFrame::selectPortPanel;
    using MainFrame::uploadDivesButton;
    using MainFrame::uploadDivesPanel;
    using MainFrame::userPictureBitmap;

    // One tick of the port-list timer (there once the upload panel was shown).
    void tick() {
        wxTimerEvent event(*_ports_timer);
        onTimer(event);
    }
};

class ProgressProbe : public UploadDivesProgressDialog {
public:
    using UploadDivesProgressDialog::_monitoring;
    using UploadDivesProgressDialog::_timer;
    using UploadDivesProgressDialog::actionButton;
    using UploadDivesProgressDialog::doneButton;
    using UploadDivesProgressDialog::percentText;
    using UploadDivesProgressDialog::progressGauge;
    using UploadDivesProgressDialog::statusText;
};

// The support-ticket form with its controls.
class TicketProbe : public LogDialog {
public:
    using LogDialog::emailText;
    using LogDialog::messageText;
    using LogDialog::sendLogButton;
    using LogDialog::subjectText;
};

}  // namespace windows_test
