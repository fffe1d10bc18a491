#pragma once

#include <wx/timer.h>

#include "ui/sorvane_agent_forms.h"

class ComputerFactory;
class UploadDivesProgressDialog;

// The agent's one main window: the login panel, then the upload panel with the
// account, the choice of make, model and port, and "Upload Dives". Created once
// at start and only hidden when closed; it owns the factory of supported
// computers that the device watch uses too.
class MainFrame : public MainDialogBase {
public:
    MainFrame();
    ~MainFrame() override;

    // Shows the login panel and restores a saved login; the tray's logout calls it too.
    void InitLoginPanel();
    void loadUploadDivesPanel();
    void InitUploadDivesPanel();
    void showAccountInfo();

    void setProgressDialog(UploadDivesProgressDialog* dialog);
    ComputerFactory* getComputerFactory();

protected:
    void loginButtonOnButtonClick(wxCommandEvent& event) override;
    void FBconnectButtonOnButtonClick(wxCommandEvent& event) override;
    void selectMakeChoiceOnChoice(wxCommandEvent& event) override;
    void uploadDivesButtonOnButtonClick(wxCommandEvent& event) override;
    void onTimer(wxTimerEvent& event);
    void onClose(wxCloseEvent& event);

    // True between a failed port detection and the next press of "Upload
    // Dives", which then uses the chosen port without detecting.
    bool _manual_port_offered = false;
    wxTimer* _ports_timer = nullptr;                        // port-list refresh, id 200, every second
    unsigned _ports_timer_ticks = 0;                        // ticks since the last refresh of the port list
    UploadDivesProgressDialog* _progress_dialog = nullptr;  // not owned
    ComputerFactory* _computer_factory = nullptr;           // owned
    wxStaticText* _libdc_hint_text = nullptr;               // only while libdivecomputer is missing

private:
    void fillPortChoice();
    // Says where the models that need libdivecomputer come from.
    void addLibdcHint();
    // Fits the window to its content after the port panel was shown or hidden.
    void fitWindow();
};
