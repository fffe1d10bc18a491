#include "ui/MainFrame.h"

#include <wx/clntdata.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "ui/FacebookAuthDialog.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/WindowLook.h"

using namespace profile_keys;

namespace {

const int kPortsTimerId = 200;
const int kPortsTimerMs = 1000;
const unsigned kTicksPerRefresh = 10;

// The log keeps its line as it always read; the diver reads it spelt right.
const char kNoPortDetectedLog[] =
    "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";
const char kNoPortDetected[] =
    "Unable to detect port automatically.\nPlease select it manually and try again.";
const char kScanFirst[] =
    "Press \"Scan\" to look for your dive computer over Bluetooth, choose it in the port list, then press "
    "\"Upload Dives\" again.";
const char kNoPortsItem[] = "No serial port found";

// Long enough for a computer woken up just before the press to advertise.
constexpr std::chrono::seconds kScanTime(10);
const char kScanLabel[] = "Scan";
const char kScanningLabel[] = "Scanning\u2026";
const char kLookingItem[] = "Looking for Bluetooth dive computers\u2026";
const char kNoneFoundItem[] = "No Bluetooth dive computer found";

bool isBluetoothConnection(const std::string& id) {
    return id.rfind("ble:", 0) == 0 || id.rfind("bt:", 0) == 0;
}

bool isUsbConnection(const std::string& id) {
    return id.rfind("usbhid:", 0) == 0 || id.rfind("usb:", 0) == 0;
}

std::string bluetoothItemLabel(const BluetoothComputer& computer) {
    return computer.name + (computer.connection.rfind("ble:", 0) == 0 ? " (Bluetooth LE)" : " (Bluetooth)");
}

// The system's device tree, or the one SORVANE_SYSFS_ROOT and SORVANE_DEV_ROOT
// name (tests, diagnosis).
ComputerFactory* makeFactory() {
    const char* sysfs = std::getenv("SORVANE_SYSFS_ROOT");
    const char* dev = std::getenv("SORVANE_DEV_ROOT");
    return new ComputerFactory(sysfs && *sysfs ? sysfs : "/sys", dev && *dev ? dev : "/dev");
}

std::string getItemId(wxChoice* choice, int index) {
    if (index < 0 || static_cast<unsigned>(index) >= choice->GetCount() || !choice->HasClientObjectData())
        return std::string();
    auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(static_cast<unsigned>(index)));
    return data ? data->GetData().utf8_string() : std::string();
}

void setSelectionFromProfile(wxChoice* choice, const std::string& key) {
    const wxString value = wxString::FromUTF8(ProfileStore::current().read(key));
    int selected = 0;
    if (!value.empty()) {
        for (unsigned i = 0; i < choice->GetCount(); ++i) {
            if (choice->GetString(i).CmpNoCase(value) == 0) {
                selected = static_cast<int>(i);
                break;
            }
        }
    }
    choice->SetSelection(selected);
}

void showMessage(wxWindow* parent, const std::string& text, const std::string& title) {
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | wxCENTRE, parent);
}

// The picture's bytes as an image; the file the toolkit decodes from does not
// outlive the decoding.
bool decodePicture(const std::vector<char>& bytes, wxImage& image) {
    wxFile file;
    const wxString path = wxFileName::CreateTempFileName("SorvaneAgent", &file);
    if (path.empty()) return false;
    const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size();
    file.Close();
    bool loaded = false;
    if (written) {
        // The failure is reported once, by the caller; not a second time by the toolkit's log.
        wxLogNull quiet;
        loaded = image.LoadFile(path, wxBITMAP_TYPE_ANY);
    }
    wxRemoveFile(path);
    return loaded && image.IsOk();
}

// Labels the own drivers' models had before, as older agents saved them.
const std::pair<const char*, const char*> kFormerModelLabels[] = {
    {"M2 (SV internal driver)", "M2 (Sorvane internal driver)"},
};

}  // namespace

std::string libdcInstallHint() {
    // Installed, the script lives beside the program's folder; in a source
    // checkout it is the one in scripts/.
    const std::string folder = SorvaneAgent::exeFolder();
    const std::size_t slash = folder.rfind('/');
    const std::string command =
        slash != std::string::npos && folder.compare(slash, std::string::npos, "/bin") == 0
            ? folder.substr(0, slash) + "/libexec/sorvane-agent/install-libdivecomputer"
            : std::string("scripts/install-libdivecomputer");
    return "Many more dive computers (Shearwater, Scubapro, Oceanic, newer Suunto and Mares models and "
           "others) can be read with libdivecomputer. Download its release libdivecomputer-0.9.0.tar.gz from "
           "www.libdivecomputer.org, install it with\n" +
           command + " libdivecomputer-0.9.0.tar.gz\nand start SorvaneAgent again.";
}

MainFrame::MainFrame()
    : MainDialogBase(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                     wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    dressWindow(this, wxString::FromUTF8(SorvaneAgent::AppName()));
    _computer_factory = makeFactory();
    if (!_computer_factory->libdcUnavailable().empty()) addLibdcHint();
    // As wide as its longer label, so that the row stays put while it scans.
    scanButton->SetLabel(wxString::FromUTF8(kScanningLabel));
    scanButton->InvalidateBestSize();
    const wxSize scanning = scanButton->GetBestSize();
    scanButton->SetLabel(wxString::FromUTF8(kScanLabel));
    scanButton->InvalidateBestSize();
    scanButton->SetMinSize(wxSize(std::max(scanning.GetWidth(), scanButton->GetBestSize().GetWidth()), -1));
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);
    InitLoginPanel();
}

MainFrame::~MainFrame() {
    // The scan's thread posts to this window: it ends first.
    stopScan(true);
    if (_ports_timer) {
        _ports_timer->Stop();
        delete _ports_timer;
    }
    delete _computer_factory;
}

void MainFrame::addLibdcHint() {
    // Under the model choice, above the hint about the cable.
    wxSizer* column = hintText->GetContainingSizer();
    if (!column) return;
    _libdc_hint_text = new wxStaticText(uploadDivesPanel, wxID_ANY, wxString::FromUTF8(libdcInstallHint()));
    _libdc_hint_text->SetForegroundColour(hintText->GetForegroundColour());
    _libdc_hint_text->Wrap(hintText->GetBestSize().GetWidth());
    std::size_t index = 0;
    for (wxSizerItem* item : column->GetChildren()) {
        if (item->GetWindow() == hintText) break;
        ++index;
    }
    column->Insert(index, _libdc_hint_text, 0, wxALL, 5);
}

void MainFrame::InitLoginPanel() {
    Logger::append(std::string("Init Login panel"));
    // Facebook's dialog refuses every sign-in without an application id.
    FBconnectButton->Show(!SorvaneAgent::instance().settings().fbAppId.empty());
    loginPanel->Show();
    uploadDivesPanel->Hide();
    loginPanel->Layout();
    loginPanel->Fit();
    Layout();
    fitOnScreen(this);

    const std::string email = ProfileStore::current().read(kLoginEmail);
    if (!email.empty()) emailText->ChangeValue(wxString::FromUTF8(email));

    try {
        if (SorvaneAgent::instance().restore_login()) {
            Logger::append(std::string("User already logged in"));
            loadUploadDivesPanel();
        } else if (!SorvaneAgent::sessionProblem().empty()) {
            // The saved session stays; the diver signs in again or unlocks first.
            showMessage(this, SorvaneAgent::sessionProblem(), SorvaneAgent::AppName());
        }
    } catch (const std::exception& e) {
        showMessage(this, std::string("Unexpected error:\n") + e.what(), SorvaneAgent::AppName());
    }
}

void MainFrame::loadUploadDivesPanel() {
    uploadDivesPanel->Show();
    loginPanel->Hide();
    uploadDivesPanel->Layout();
    Layout();
    fitOnScreen(this);
    InitUploadDivesPanel();
}

void MainFrame::fillPortChoice() {
    selectPortChoice->Clear();
    std::map<std::string, std::string> ports;
    try {
        ports = _computer_factory->allPorts();
    } catch (const std::exception&) {
        // The factory has logged why; a system without a port list has no
        // ports to offer, and the window and its timer go on.
    }
    // A port without a description is named by its device path.
    for (const auto& [name, description] : ports)
        selectPortChoice->Append(wxString::FromUTF8(description.empty() ? name : description),
                                 new wxStringClientData(wxString::FromUTF8(name)));
    // Dive computers plugged in as USB devices themselves.
    const std::vector<platform::UsbComputerEntry> usb = _computer_factory->usbComputers();
    for (const platform::UsbComputerEntry& computer : usb)
        selectPortChoice->Append(wxString::FromUTF8(computer.name + " (USB)"),
                                 new wxStringClientData(wxString::FromUTF8(computer.connection)));
    // Found by a scan: they come and go with the scans, not with the refreshes.
    for (const BluetoothComputer& computer : _bluetooth_found)
        selectPortChoice->Append(wxString::FromUTF8(bluetoothItemLabel(computer)),
                                 new wxStringClientData(wxString::FromUTF8(computer.connection)));
    if (_scan_state == ScanState::Scanning)
        selectPortChoice->Append(wxString::FromUTF8(kLookingItem), new wxStringClientData(wxEmptyString));
    else if (_scan_state == ScanState::NoneFound)
        selectPortChoice->Append(wxString::FromUTF8(kNoneFoundItem), new wxStringClientData(wxEmptyString));
    if (selectPortChoice->IsEmpty())
        selectPortChoice->Append(wxString::FromUTF8(kNoPortsItem), new wxStringClientData(wxEmptyString));
}

void MainFrame::refillPortChoice(const std::string& selectId) {
    fillPortChoice();
    selectPortChoice->SetSelection(0);
    for (unsigned i = 0; i < selectPortChoice->GetCount(); ++i) {
        if (getItemId(selectPortChoice, static_cast<int>(i)) == selectId) {
            selectPortChoice->SetSelection(static_cast<int>(i));
            break;
        }
    }
}

void MainFrame::InitUploadDivesPanel() {
    _manual_port_offered = false;
    showAccountInfo();

    if (!_ports_timer) {
        _ports_timer = new wxTimer(this, kPortsTimerId);
        Bind(wxEVT_TIMER, &MainFrame::onTimer, this, kPortsTimerId);
    }
    _ports_timer->Start(kPortsTimerMs, wxTIMER_CONTINUOUS);

    selectPortManualCheck->SetValue(ProfileStore::current().read(kSelectPortManual) == "1");
    selectPortPanel->Show(selectPortManualCheck->IsChecked());
    fitWindow();

    fillPortChoice();
    selectMakeChoice->Clear();
    for (const auto& entry : _computer_factory->computers)
        selectMakeChoice->Append(wxString::FromUTF8(entry.first));

    setSelectionFromProfile(selectPortChoice, kDiveComputerPort);
    setSelectionFromProfile(selectMakeChoice, kDiveComputerMake);
    wxCommandEvent none;
    selectMakeChoiceOnChoice(none);
}

void MainFrame::selectMakeChoiceOnChoice(wxCommandEvent&) {
    selectModelChoice->Clear();
    const auto make = _computer_factory->computers.find(selectMakeChoice->GetStringSelection().utf8_string());
    if (make != _computer_factory->computers.end()) {
        // One item per label: a later record with the same label wins.
        std::map<std::string, std::string> models;
        for (const ComputerSupport& record : make->second) models[record.model] = record.driver;
        for (const auto& [label, driver] : models)
            selectModelChoice->Append(wxString::FromUTF8(label),
                                      new wxStringClientData(wxString::FromUTF8(driver)));
    }
    setSelectionFromProfile(selectModelChoice, kDiveComputerModel);
    const std::string saved = ProfileStore::current().read(kDiveComputerModel);
    for (const auto& [former, label] : kFormerModelLabels) {
        const int index = selectModelChoice->FindString(wxString::FromUTF8(label));
        if (saved == former && index != wxNOT_FOUND) selectModelChoice->SetSelection(index);
    }
    updateBluetoothScan();
}

void MainFrame::selectModelChoiceOnChoice(wxCommandEvent&) {
    updateBluetoothScan();
}

std::string MainFrame::chosenDriver() const {
    return getItemId(selectModelChoice, selectModelChoice->GetSelection());
}

bool MainFrame::chosenModelHasBluetooth() const {
    const auto make = _computer_factory->computers.find(selectMakeChoice->GetStringSelection().utf8_string());
    if (make == _computer_factory->computers.end()) return false;
    const std::string driver = chosenDriver();
    for (const ComputerSupport& record : make->second)
        if (record.driver == driver && (record.transports & (TRANSPORT_BLE | TRANSPORT_BLUETOOTH))) return true;
    return false;
}

void MainFrame::updateBluetoothScan() {
    const bool bluetooth = chosenModelHasBluetooth();
    const std::string driver = bluetooth ? chosenDriver() : std::string();
    if (driver != _scan_driver) {
        // What a scan found, or is looking for, is another model's.
        const bool listed = _scan_state != ScanState::Idle || !_bluetooth_found.empty();
        stopScan(false);
        ++_scan_number;  // its posts are dropped
        _scan_driver = driver;
        _bluetooth_found.clear();
        _scan_state = ScanState::Idle;
        showScanning(false);
        // The computer this model was last downloaded from, without a scan.
        const BluetoothComputer remembered = rememberedBluetooth(driver);
        if (!remembered.connection.empty()) _bluetooth_found.push_back(remembered);
        if (listed || !remembered.connection.empty())
            refillPortChoice(remembered.connection.empty() ? getItemId(selectPortChoice, selectPortChoice->GetSelection())
                                                           : remembered.connection);
    }
    // Bluetooth computers have no cable to detect: their port is the scan's.
    const bool panel = selectPortManualCheck->IsChecked() || _manual_port_offered || bluetooth;
    if (scanButton->IsShown() != bluetooth || selectPortPanel->IsShown() != panel) {
        scanButton->Show(bluetooth);
        selectPortPanel->Show(panel);
        selectPortPanel->Layout();
        fitWindow();
    }
}

void MainFrame::scanButtonOnButtonClick(wxCommandEvent&) {
    if (_scan_state == ScanState::Scanning || !chosenModelHasBluetooth()) return;
    const std::string driver = chosenDriver();
    // A scan dropped for another model may still be ending: it stops within a poll.
    stopScan(true);
    _scan_driver = driver;
    _bluetooth_found.clear();
    _scan_state = ScanState::Scanning;
    const unsigned scan = ++_scan_number;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _scan_cancel = cancel;
    showScanning(true);
    refillPortChoice(std::string());
    selectPortChoice->SetSelection(static_cast<int>(selectPortChoice->GetCount()) - 1);
    Logger::append("Looking for Bluetooth dive computers: " + driver);
    // The scan waits for the air for seconds: never on this thread. What it
    // finds comes back here as posts.
    _scan_thread = std::thread([this, scan, driver, cancel] {
        std::string error;
        try {
            scanBluetoothComputers(
                kScanTime, driver,
                [this, scan](const BluetoothComputer& computer) {
                    CallAfter([this, scan, computer] { onBluetoothFound(scan, computer); });
                },
                cancel.get());
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "The Bluetooth scan failed";
        } catch (...) {
            // Nothing may leave the thread: the program would end.
            error = "The Bluetooth scan failed";
        }
        CallAfter([this, scan, error] { onScanEnded(scan, error); });
    });
}

void MainFrame::onBluetoothFound(unsigned scan, const BluetoothComputer& computer) {
    if (scan != _scan_number) return;
    for (const BluetoothComputer& known : _bluetooth_found)
        if (known.connection == computer.connection) return;
    Logger::append("Bluetooth scan found " + computer.name + " (" + computer.connection + ")");
    _bluetooth_found.push_back(computer);
    refillPortChoice(getItemId(selectPortChoice, selectPortChoice->GetSelection()));
}

void MainFrame::onScanEnded(unsigned scan, const std::string& error) {
    if (scan != _scan_number) return;
    // This post was the thread's last act.
    if (_scan_thread.joinable()) _scan_thread.join();
    // Stopped for a download: it did not look long enough to say there is none.
    const bool stopped = _scan_cancel && *_scan_cancel;
    _scan_cancel.reset();
    std::string select = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    _scan_state =
        error.empty() && !stopped && _bluetooth_found.empty() ? ScanState::NoneFound : ScanState::Idle;
    showScanning(false);
    // The first one found, unless the diver chose a port meanwhile.
    if (select.empty() && !_bluetooth_found.empty()) select = _bluetooth_found.front().connection;
    refillPortChoice(select);
    if (_scan_state == ScanState::NoneFound && select.empty())
        selectPortChoice->SetSelection(static_cast<int>(selectPortChoice->GetCount()) - 1);
    if (!error.empty()) {
        Logger::append("Bluetooth scan failed: " + error);
        reportError(error);
    } else {
        Logger::append("Bluetooth scan ended: " + std::to_string(_bluetooth_found.size()) + " found");
    }
}

void MainFrame::rememberBluetooth(const std::string& connection) {
    for (const BluetoothComputer& computer : _bluetooth_found)
        if (computer.connection == connection)
            ProfileStore::current().write(
                kDiveComputerBluetooth, computer.connection + "\t" + computer.driver + "\t" + computer.name);
}

BluetoothComputer MainFrame::rememberedBluetooth(const std::string& driver) {
    BluetoothComputer computer;
    if (driver.empty()) return computer;
    const std::string text = ProfileStore::current().read(kDiveComputerBluetooth);
    const std::size_t first = text.find('\t'), second = text.find('\t', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return computer;
    if (text.substr(first + 1, second - first - 1) != driver || !isBluetoothConnection(text.substr(0, first)))
        return computer;
    computer.connection = text.substr(0, first);
    computer.driver = driver;
    computer.name = text.substr(second + 1);
    return computer;
}

void MainFrame::showScanning(bool scanning) {
    scanButton->SetLabel(wxString::FromUTF8(scanning ? kScanningLabel : kScanLabel));
    scanButton->Enable(!scanning);
}

void MainFrame::stopScan(bool wait) {
    if (_scan_cancel) *_scan_cancel = true;
    if (wait && _scan_thread.joinable()) _scan_thread.join();
}

void MainFrame::showAccountInfo() {
    Logger::append(std::string("Load user info"));
    SorvaneAgent& agent = SorvaneAgent::instance();
    loggedInAsText->SetLabel("Logged in as: " + wxString::FromUTF8(agent.getLogedUser()));

    const std::vector<char>& bytes = agent.getLogedUserPicture();
    if (!bytes.empty()) {
        wxImage picture;
        if (!decodePicture(bytes, picture)) {
            Logger::append(std::string("Unable to display user picture"));
            reportError("unable to display user picture");
        } else {
            const wxSize box = userPictureBitmap->GetSize();
            const double byWidth = static_cast<double>(box.GetWidth()) / picture.GetWidth();
            const double byHeight = static_cast<double>(box.GetHeight()) / picture.GetHeight();
            const double factor = byHeight < byWidth ? byHeight : byWidth;
            // A very long, thin picture still keeps one pixel across.
            const int width = std::max(1, static_cast<int>(picture.GetWidth() * factor));
            const int height = std::max(1, static_cast<int>(picture.GetHeight() * factor));
            picture.Rescale(width, height, wxIMAGE_QUALITY_NORMAL);
            userPictureBitmap->SetBitmap(wxBitmap(picture));
        }
    }
    fitOnScreen(this);
}

void MainFrame::fitWindow() {
    // The port panel came or went inside the upload panel, whose size the
    // toolkit keeps from before: work it out again, then fit the window to it.
    uploadDivesPanel->InvalidateBestSize();
    uploadDivesPanel->Layout();
    fitOnScreen(this);
    Layout();
}

void MainFrame::setProgressDialog(UploadDivesProgressDialog* dialog) {
    _progress_dialog = dialog;
}

ComputerFactory* MainFrame::getComputerFactory() {
    return _computer_factory;
}

void MainFrame::loginButtonOnButtonClick(wxCommandEvent&) {
    Logger::append(std::string("Click on login button"));
    SorvaneAgent& agent = SorvaneAgent::instance();
    try {
        if (!agent.login_email(emailText->GetValue().utf8_string(), passwordText->GetValue().utf8_string())) {
            Logger::append("Login errors: " + agent.getErrors());
            showMessage(this, "Login errors: " + agent.getErrors(), SorvaneAgent::AppName());
            return;
        }
        Logger::append(std::string("Success login"));
        loadUploadDivesPanel();
        ProfileStore::current().write(kLoginEmail, emailText->GetValue().utf8_string());
    } catch (const RefusedByService& e) {
        // A wrong password is no unexpected error: the service's reason is the whole story.
        showMessage(this, e.what(), SorvaneAgent::AppName());
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}

void MainFrame::FBconnectButtonOnButtonClick(wxCommandEvent&) {
    Logger::append(std::string("Click on facebook login button"));
    std::string token;
    {
        FacbookAuthDialog dialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition,
                                 wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
        dialog.ShowModal();
        token = dialog.Token();
    }
    SorvaneAgent& agent = SorvaneAgent::instance();
    try {
        // Without a token Facebook has nothing to say: no request.
        const std::string userId = token.empty() ? std::string() : agent.get_id_from_token(token);
        if (token.empty() || userId.empty()) {
            Logger::append(std::string("Login have not been completed"));
            showMessage(this, "Login have not been completed.", SorvaneAgent::AppName());
            return;
        }
        if (!agent.login_fb(userId, token)) {
            Logger::append("Login errors: " + agent.getErrors());
            showMessage(this, "Login errors: " + agent.getErrors(), SorvaneAgent::AppName());
            return;
        }
        Logger::append(std::string("Success facebook login"));
        loadUploadDivesPanel();
    } catch (const RefusedByService& e) {
        showMessage(this, e.what(), SorvaneAgent::AppName());
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}

void MainFrame::onTimer(wxTimerEvent&) {
    if (++_ports_timer_ticks < kTicksPerRefresh) return;
    _ports_timer_ticks = 0;
    refillPortChoice(getItemId(selectPortChoice, selectPortChoice->GetSelection()));
}

void MainFrame::uploadDivesButtonOnButtonClick(wxCommandEvent&) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    // A second press must not cancel the job under way nor clear its ending.
    if (agent.isUploadDivesRuning()) {
        Logger::append(std::string("An upload is running already: no second one started"));
        if (UploadDivesProgressDialog* progress = getUploadDivesProgressDialog()) setCurrentDialog(progress, true);
        return;
    }
    Logger::append(std::string("Start uploading dives"));
    if (agent.getLogedUser().empty() || agent.isLoginExpired()) {
        Logger::append(std::string("User is not logged in or login is expired"));
        showMessage(this, "User is not logged in or login is expired.\nPlease, try to login.",
                    SorvaneAgent::AppName());
        return;
    }
    const std::string driverCode = getItemId(selectModelChoice, selectModelChoice->GetSelection());
    const bool bluetooth = chosenModelHasBluetooth();
    const std::string chosenPort = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    // A computer a scan found is its own connection: there is no cable to detect.
    const bool scanned = bluetooth && isBluetoothConnection(chosenPort);
    // Neither is there for a model that is no serial port's (the emulators, USB
    // computers): the port choice has nothing for it, unless the diver chose
    // one of its USB devices there by hand.
    std::string portless = scanned ? std::string() : _computer_factory->portlessConnection(driverCode);
    if (!portless.empty() && portless != NO_PORT_NEEDED && isUsbConnection(chosenPort) &&
        selectPortManualCheck->IsChecked())
        portless = chosenPort;
    if (!scanned && portless.empty() && _computer_factory->bluetoothOnly(driverCode)) {
        Logger::append(std::string("No Bluetooth dive computer chosen"));
        showMessage(this, kScanFirst, SorvaneAgent::AppName());
        return;
    }

    if (portless.empty() && !selectPortManualCheck->IsChecked() && !_manual_port_offered && !scanned) {
        std::string port;
        try {
            port = _computer_factory->detectConnectedDevice(driverCode);
        } catch (const std::exception&) {
            // The factory has logged why; no port found.
        }
        bool found = false;
        if (!port.empty()) {
            for (unsigned i = 0; i < selectPortChoice->GetCount(); ++i) {
                if (getItemId(selectPortChoice, static_cast<int>(i)) == port) {
                    selectPortChoice->SetSelection(static_cast<int>(i));
                    found = true;
                }
            }
        }
        if (!found) {
            selectPortPanel->Show();
            fitWindow();
            _manual_port_offered = true;
            Logger::append(std::string(kNoPortDetectedLog));
            showMessage(this, kNoPortDetected, SorvaneAgent::AppName());
            return;
        }
        selectPortPanel->Show(bluetooth);
        fitWindow();
    }

    _manual_port_offered = false;
    if (!selectPortManualCheck->IsChecked()) {
        selectPortPanel->Show(bluetooth);
        fitWindow();
    }

    // The port chosen for serial cables stays as it was for a model without one.
    if (portless.empty())
        ProfileStore::current().write(kDiveComputerPort,
                                      selectPortChoice->GetStringSelection().utf8_string());
    if (scanned) rememberBluetooth(chosenPort);
    ProfileStore::current().write(kDiveComputerMake, selectMakeChoice->GetStringSelection().utf8_string());
    ProfileStore::current().write(kDiveComputerModel, selectModelChoice->GetStringSelection().utf8_string());
    ProfileStore::current().write(kSelectPortManual, selectPortManualCheck->IsChecked() ? "1" : "0");

    const std::string portName = portless == NO_PORT_NEEDED ? std::string()
                                 : !portless.empty()
                                     ? portless
                                     : getItemId(selectPortChoice, selectPortChoice->GetSelection());
    // The download reaches the computer over the air the scan would share.
    if (_scan_cancel) *_scan_cancel = true;
    // An earlier upload of this computer's dives that its program never
    // recorded: the service may hold them, so they go again only when asked.
    bool again = false;
    // Never waits for another process's request: the job asks again itself.
    const std::string underWay = SorvaneAgent::uploadUnderWay(driverCode, false);
    if (!underWay.empty()) {
        Logger::append(underWay);
        wxMessageDialog ask(this, wxString::FromUTF8(underWay + ".\n\nSend them again?"), "Warning",
                            wxYES_NO | wxNO_DEFAULT | wxCENTRE);
        if (ask.ShowModal() != wxID_YES) return;
        again = true;
    }
    try {
        agent.startUploadDives(driverCode, portName, agent.settings().onlyNewDives, again);
    } catch (const std::exception& e) {
        // No job: this window stays in front and signing in stays as it was.
        reportError(e.what());
        return;
    }
    if (_progress_dialog) {
        setCurrentDialog(_progress_dialog, true);
        _progress_dialog->enableMonitoring();
    }
    Hide();
    setIsLoginEnable(false);
}

void MainFrame::onClose(wxCloseEvent&) {
    // The program goes on in the tray; the device watch or the tray brings the
    // window back. Without a tray icon it stays within reach, minimised.
    putAway(this);
}
