// The states of the main window and the upload progress dialog for
// sorvane-screenshots, each reached the way a diver reaches it: the agent signs
// in to the development service, the ports come from a fake device tree, and
// the jobs are real ones (the emulators, the stand-in libdivecomputer) started
// with the "Upload Dives" button.
#include <stdlib.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "agent/ProfileKeys.h"
#include "agent/SorvaneAgent.h"
#include "computers_factory/FakeSysfs.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_support/Screenshots.h"
#include "ui_windows/WindowProbes.h"

namespace screenshots {
namespace {

using job_harness::DevService;
using windows_test::MainProbe;
using windows_test::ProgressProbe;
using namespace profile_keys;

// Each state runs in a process of its own: what it builds lives until that process ends.
MainProbe* g_main = nullptr;
ProgressProbe* g_progress = nullptr;
std::unique_ptr<FakeSysfs> g_devices;

// Message boxes are answered at once, as the diver would, so that no state
// waits for one.
class AnswerMessageBoxes : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        return dynamic_cast<wxMessageDialogBase*>(dialog) ? wxID_OK : wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The stand-in library with the scenario (its built-in one when empty).
void useStandin(Context& c, const std::string& scenario) {
    setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN, 1);
    if (scenario.empty()) return;
    const std::string path = c.home + "/scenario";
    job_harness::writeFile(path, scenario);
    setenv("LIBDC_STANDIN_SCENARIO", path.c_str(), 1);
}

// The Suunto cable and a Prolific adapter (both fit the Suunto driver), or
// two adapters of no supported computer.
void fakeDevices(Context& c, bool suuntoCable) {
    setenv("TEST_TMPDIR", c.home.c_str(), 1);  // the tree goes with the home folder
    g_devices = std::make_unique<FakeSysfs>();
    if (suuntoCable) {
        g_devices->addUsbSerial("ttyUSB0", 1, "0403", "f680");
        g_devices->addUsbSerial("ttyUSB1", 2, "067b", "2303");
    } else {
        g_devices->addUsbSerial("ttyUSB0", 1, "0403", "6001", "FT232R USB UART");
        g_devices->addUsbSerial("ttyUSB1", 2, "1a86", "7523", "USB2.0-Serial");
    }
    setenv("SORVANE_SYSFS_ROOT", g_devices->root().c_str(), 1);
}

void signIn(Context& c) {
    c.startService();
    if (!SorvaneAgent::instance().login_email(DevService::kEmail, DevService::kPassword))
        throw std::runtime_error("cannot sign in: " + SorvaneAgent::instance().getErrors());
}

void chooseComputer(const std::string& make, const std::string& model, bool portByHand) {
    SorvaneAgent::writeProfile(kDiveComputerMake, make);
    SorvaneAgent::writeProfile(kDiveComputerModel, model);
    if (portByHand) SorvaneAgent::writeProfile(kSelectPortManual, "1");
}

// The windows as the application makes them at start.
MainProbe* openMain() {
    g_main = new MainProbe;
    g_progress = new ProgressProbe;
    g_main->setProgressDialog(g_progress);
    g_progress->setMainFrame(g_main);
    setCurrentDialog(g_main, true);
    return g_main;
}

void pressUploadDives() {
    static AnswerMessageBoxes answer;
    answer.Register();
    wxCommandEvent event(wxEVT_BUTTON, g_main->uploadDivesButton->GetId());
    event.SetEventObject(g_main->uploadDivesButton);
    g_main->uploadDivesButton->ProcessWindowEvent(event);
}

// Starts the job from the main window; the progress dialog is in front.
wxTopLevelWindow* startJob(Context&) {
    openMain();
    pressUploadDives();
    return g_progress;
}

bool statusIs(const char* text) {
    return g_progress->statusText->GetLabel() == text;
}

bool finished(Context&) {
    return g_progress->doneButton->IsShown();
}

const char kComputerUpload[] = "path=/api/computerupload.json";

}  // namespace

std::vector<Shot> windowShots() {
    return {
        {"main_login_panel",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_login_saved_email",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             SorvaneAgent::writeProfile(kLoginEmail, DevService::kEmail);
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_upload_panel",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, true);
             signIn(c);
             // Ports chosen by hand: the port list is shown.
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", true);
             SorvaneAgent::writeProfile(kDiveComputerPort, "Suunto USB Serial Port");
         },
         [](Context&) -> wxTopLevelWindow* { return openMain(); }, nullptr},
        {"main_port_panel_after_failed_detection",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Suunto", "Vyper (Sorvane internal driver)", false);
         },
         [](Context&) -> wxTopLevelWindow* {
             openMain();
             pressUploadDives();  // no Suunto cable: the ports are offered
             return g_main;
         },
         nullptr},
        {"progress_downloading_45",
         [](Context& c) {
             useStandin(c,
                        "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                        "event progress 45 100\nwait_cancel\n");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Suunto", "Vyper", true);
         },
         startJob, [](Context&) { return g_progress->percentText->GetLabel() == "45 %"; }},
        {"progress_uploading",
         [](Context& c) {
             // The library reports its progress (the own drivers do not).
             useStandin(c, "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\ngenerate 12 60\n");
             fakeDevices(c, false);
             signIn(c);
             c.service->addFault(std::string("slow,delay=4000,") + kComputerUpload);
             chooseComputer("Suunto", "Vyper", true);
         },
         startJob, [](Context&) { return statusIs("Status: uploading dives to Sorvane ..."); }},
        {"progress_finished_sent",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             chooseComputer("Mares", "M2 Emulator", true);
         },
         startJob, finished},
        {"progress_finished_offline",
         [](Context& c) {
             useStandin(c, "");
             fakeDevices(c, false);
             signIn(c);
             c.service->addFault(std::string("drop,") + kComputerUpload);
             chooseComputer("Mares", "M2 Emulator", true);
         },
         startJob, finished},
    };
}

}  // namespace screenshots
