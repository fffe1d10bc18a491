#pragma once

#include <wx/timer.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "computers/BluetoothScan.h"
#include "ui/sorvane_agent_forms.h"

class ComputerFactory;
class UploadDivesProgressDialog;

// What the main window tells a diver whose agent has no libdivecomputer: what
// the library adds and the command that installs it.
std::string libdcInstallHint();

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
    void selectModelChoiceOnChoice(wxCommandEvent& event) override;
    // Looks for Bluetooth dive computers of the chosen model, on a thread of
    // its own; what it finds joins the port choice.
    void scanButtonOnButtonClick(wxCommandEvent& event) override;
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

    // What the port choice says about the Bluetooth scan, after the ports.
    enum class ScanState { Idle, Scanning, NoneFound };
    ScanState _scan_state = ScanState::Idle;
    // The computers the last scan found, kept through the refreshes of the port choice.
    std::vector<BluetoothComputer> _bluetooth_found;

private:
    // The Bluetooth computer downloaded from, kept in the profile, and the one
    // kept for the driver (an empty connection when none).
    void rememberBluetooth(const std::string& connection);
    static BluetoothComputer rememberedBluetooth(const std::string& driver);
    void fillPortChoice();
    // Fills the port choice again and selects the item with that id, or the first.
    void refillPortChoice(const std::string& selectId);
    // The driver of the chosen model, and whether that model is reached over Bluetooth.
    std::string chosenDriver() const;
    bool chosenModelHasBluetooth() const;
    // Shows the Scan button (and the port panel it is in) for a Bluetooth model;
    // another model drops what a scan found.
    void updateBluetoothScan();
    void onBluetoothFound(unsigned scan, const BluetoothComputer& computer);
    void onScanEnded(unsigned scan, const std::string& error);
    void showScanning(bool scanning);
    // Asks the running scan to stop; `wait`: until its thread has ended.
    void stopScan(bool wait);
    // Says where the models that need libdivecomputer come from.
    void addLibdcHint();
    // Fits the window to its content after the port panel was shown or hidden.
    void fitWindow();

    std::thread _scan_thread;
    std::shared_ptr<std::atomic<bool>> _scan_cancel;  // the running scan's
    unsigned _scan_number = 0;                         // what the scan's posts are told apart by
    std::string _scan_driver;                          // the model the found computers are for
};
