#pragma once

#include <wx/timer.h>

#include "ui/sorvane_agent_forms.h"

class MainFrame;

// Follows one download-and-upload job of the agent: polls it ten times a
// second for progress, phase and outcome, reports its errors, and at the end
// files it in the upload history (sent or pending) with its one button.
// Created once at start; hidden and shown, never rebuilt.
class UploadDivesProgressDialog : public UploadDivesProgressDialogBase {
public:
    UploadDivesProgressDialog();
    ~UploadDivesProgressDialog() override;

    UploadDivesProgressDialog* setMainFrame(MainFrame* mainFrame);
    // A job has just been started: follow it from the download phase on.
    void enableMonitoring();
    UploadDivesProgressDialog* disableMonitoring();
    void showProgressGauge();
    void hideProgressGauge();

protected:
    void onTimer(wxTimerEvent& event);
    void onClose(wxCloseEvent& event);
    void actionButtonOnButtonClick(wxCommandEvent& event) override;
    void doneButtonOnButtonClick(wxCommandEvent& event) override;

    MainFrame* _main_frame = nullptr;  // not owned
    wxTimer* _timer = nullptr;         // the poll, id 100, every 100 ms
    bool _monitoring = false;          // following a job
    bool _download_phase = true;       // the status line still names the download
    bool _cancelling = false;          // Cancel was pressed: the job is asked to stop until it ends
    bool _reconnect_shown = false;     // the status line says a dropped link is reconnected

private:
    void giveScreenBack();
};
