#include "ui/UploadDivesProgressDialog.h"

#include <wx/msgout.h>
#include <wx/utils.h>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "ui/MainFrame.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/WindowLook.h"

namespace {

const int kTimerId = 100;
const int kPollMs = 100;

const char kDownloadingText[] = "Downloading dives\u2026";
const char kUploadingText[] = "Uploading to Sorvane\u2026";
const char kOfflineText[] =
    "Sorvane could not be reached.\nYour dives are kept under \"Pending uploads\" in the tray menu,\nand "
    "they are sent by themselves as soon as Sorvane answers.\n";
const char kOfflineNoRetryText[] =
    "Sorvane could not be reached.\nYour dives are kept under \"Pending uploads\" in the tray menu:\nsend "
    "them from there once Sorvane can be reached again.\n";
const char kUnansweredText[] =
    "Sorvane did not answer: it may have received your dives.\nThey were kept under \"Pending uploads\" in "
    "the tray menu.\nCheck your uploads on Sorvane before you send them again.\n";
const char kSentText[] =
    "Your dive computer data have been successfully sent to Sorvane.\nTo complete the process you must now "
    "click on the button below.\n";

}  // namespace

UploadDivesProgressDialog::UploadDivesProgressDialog()
    : UploadDivesProgressDialogBase(nullptr, wxID_ANY, wxT("Upload Dives"), wxDefaultPosition, wxDefaultSize,
                                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    _monitoring = false;
    // The poll runs only while a job is followed: ten wake-ups a second of a
    // tray agent at rest would be most of its idle cost.
    _timer = new wxTimer(this, kTimerId);
    Bind(wxEVT_TIMER, &UploadDivesProgressDialog::onTimer, this, kTimerId);
    Bind(wxEVT_CLOSE_WINDOW, &UploadDivesProgressDialog::onClose, this);
    dressWindow(this);
    progressGauge->SetRange(100);
}

void UploadDivesProgressDialog::onClose(wxCloseEvent&) {
    // A job under way goes on out of sight, and the tray brings it back;
    // its ending, once closed, is done with like its button would.
    if (_monitoring) {
        putAway(this);
        return;
    }
    giveScreenBack();
}

UploadDivesProgressDialog::~UploadDivesProgressDialog() {
    _timer->Stop();
    delete _timer;
}

UploadDivesProgressDialog* UploadDivesProgressDialog::setMainFrame(MainFrame* mainFrame) {
    _main_frame = mainFrame;
    return this;
}

void UploadDivesProgressDialog::enableMonitoring() {
    _monitoring = true;
    _cancelling = false;
    actionButton->Enable();
    _timer->Start(kPollMs, wxTIMER_CONTINUOUS);
    _download_phase = true;
    _reconnect_shown = false;
    progressGauge->SetValue(0);
    percentText->SetLabel(wxT("0 %"));
    statusText->SetLabel(wxString::FromUTF8(kDownloadingText));
    doneButton->Hide();
    actionButton->Show();
    showProgressGauge();
    fitOnScreen(this);
}

UploadDivesProgressDialog* UploadDivesProgressDialog::disableMonitoring() {
    _monitoring = false;
    _timer->Stop();
    return this;
}

void UploadDivesProgressDialog::showProgressGauge() {
    progressGauge->Show();
    percentText->Show();
}

void UploadDivesProgressDialog::hideProgressGauge() {
    progressGauge->Hide();
    percentText->Hide();
}

void UploadDivesProgressDialog::onTimer(wxTimerEvent&) {
    if (!_monitoring) return;
    SorvaneAgent& agent = SorvaneAgent::instance();
    if (_cancelling && agent.isUploadDivesRuning()) {
        // A driver forgets a stop request made before its download began.
        agent.requestCancel();
        return;
    }
    // A dropped Bluetooth link: said while it is reconnected, then the download's line again.
    if (_download_phase && !_cancelling) {
        const ComputerStatus status = agent.uploadDivesStatus();
        if (status.reconnecting) {
            statusText->SetLabel(wxString::FromUTF8(reconnectText(status.reconnect, status.reconnect_tries)));
            _reconnect_shown = true;
        } else if (_reconnect_shown) {
            statusText->SetLabel(wxString::FromUTF8(kDownloadingText));
            _reconnect_shown = false;
        }
    }
    if (agent.isDivesXmlReady() && _download_phase) {
        _download_phase = false;
        statusText->SetLabel(wxString::FromUTF8(kUploadingText));
        fitOnScreen(this);
    }
    // The driver's share while it downloads, then the bytes sent to the service.
    const int percent = _download_phase ? agent.uploadDivesProgress() : agent.uploadToServiceProgress();
    if (progressGauge->GetValue() != percent) {
        progressGauge->SetValue(percent);
        percentText->SetLabel(wxString::Format("%d %%", percent));
    }
    if (agent.isUploadDivesRuning()) return;

    const std::string errors = agent.getErrors();
    // Ticks that come while the message box below is open must do nothing.
    disableMonitoring();
    const bool cancelled = _cancelling;
    _cancelling = false;
    actionButton->Enable();
    if (cancelled && agent.jobRecord() < 0 && agent.jobNotice().empty() &&
        (errors.empty() || errors.find("Cancelled") != std::string::npos)) {
        // Stopped as asked: nothing was sent or kept, nothing to tell.
        giveScreenBack();
        return;
    }
    if (!errors.empty()) {
        const std::string text = "There was errors while uploading dives: " + errors;
        wxMessageOutputMessageBox().Output(wxString::FromUTF8(text));
        Logger::append(text);
        giveScreenBack();
        return;
    }
    // An incremental download that found nothing new sent nothing: its notice
    // replaces the outcome, and the button only closes.
    const std::string notice = agent.jobNotice();
    if (!notice.empty()) {
        statusText->SetLabel(wxString::FromUTF8(notice));
        doneButton->SetLabel(wxT("Close"));
    } else {
        const bool retried = agent.settings().retryPending;
        statusText->SetLabel(wxString::FromUTF8(!agent.ischeckDisconnect()   ? kSentText
                                                : agent.isPossiblyReceived() ? kUnansweredText
                                                : retried                    ? kOfflineText
                                                                             : kOfflineNoRetryText));
        doneButton->SetLabel(agent.ischeckDisconnect() ? wxT("Finalize on Pending uploads")
                                                       : wxT("Finalize on Sorvane"));
    }
    doneButton->Show();
    actionButton->Hide();
    hideProgressGauge();
    fitOnScreen(this);
}

void UploadDivesProgressDialog::actionButtonOnButtonClick(wxCommandEvent&) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    if (!_monitoring || !agent.isUploadDivesRuning()) {
        disableMonitoring();
        giveScreenBack();
        return;
    }
    // Asked, not waited for: a driver that cannot stop runs the job to its
    // end, which the poll then shows like any other ending (the agent has
    // recorded it). The dialog answers meanwhile.
    _cancelling = true;
    agent.requestCancel();
    actionButton->Disable();
    statusText->SetLabel(wxT("Cancelling\u2026"));
    fitOnScreen(this);
}

void UploadDivesProgressDialog::doneButtonOnButtonClick(wxCommandEvent&) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    const std::string link = agent.completionURL();
    if (agent.jobNotice().empty() && !link.empty() && !agent.ischeckDisconnect())
        openInBrowser(link);
    giveScreenBack();
}

void UploadDivesProgressDialog::giveScreenBack() {
    setIsLoginEnable(true);
    setCurrentDialog(_main_frame, true);
    Hide();
}
