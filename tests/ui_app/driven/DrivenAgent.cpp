// sorvane-agent as a diver drives it, for the tests that need the real
// program's loop and ending: the tray application itself, plus a driver that
// presses "Upload Dives" in the main window (Mares emulator, which needs no
// cable), waits for the job's ending on the progress dialog, prints
// "Driver: ending shown RECORD" to the log and then, as SORVANE_DRIVE says:
//   exit  picks "Exit" in the tray menu;
//   wait  does nothing more (the test signals the program).
// SORVANE_DRIVE_PORT=agent leaves the port to the agent (the default of a
// new profile) rather than ticking "Always select port manually".
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "ui/MainFrame.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui_support/UserActions.h"

namespace {

// The shown, enabled button of `parent` whose label starts with `label`.
wxButton* shownButton(wxWindow* parent, const char* label) {
    if (!parent) return nullptr;
    for (wxWindow* child : parent->GetChildren()) {
        auto* button = dynamic_cast<wxButton*>(child);
        if (button && button->IsShownOnScreen() && button->IsEnabled() &&
            button->GetLabel().ToStdString().rfind(label, 0) == 0)
            return button;
        if (wxButton* inner = shownButton(child, label)) return inner;
    }
    return nullptr;
}

class DrivenAgentApp : public SorvaneAgentApp {
public:
    bool OnInit() override {
        const char* drive = std::getenv("SORVANE_DRIVE");
        exitAtEnd_ = drive && std::strcmp(drive, "exit") == 0;
        ProfileStore::current().write(profile_keys::kDiveComputerMake, "Mares");
        ProfileStore::current().write(profile_keys::kDiveComputerModel, "M2 Emulator");
        const char* port = std::getenv("SORVANE_DRIVE_PORT");
        ProfileStore::current().write(profile_keys::kSelectPortManual,
                                      port && std::strcmp(port, "agent") == 0 ? "0" : "1");
        if (!SorvaneAgentApp::OnInit()) return false;
        driver_.SetOwner(this, wxID_ANY);
        Bind(wxEVT_TIMER, &DrivenAgentApp::step, this, driver_.GetId());
        driver_.Start(100);
        return true;
    }
    int OnExit() override {
        driver_.Stop();
        return SorvaneAgentApp::OnExit();
    }

private:
    void step(wxTimerEvent&) {
        SorvaneAgent& agent = SorvaneAgent::instance();
        if (stage_ == 0) {
            if (wxButton* upload = shownButton(getMainFrame(), "Upload Dives")) {
                stage_ = 1;
                ui_test::click(upload);
            }
        } else if (stage_ == 1) {
            if (agent.isUploadDivesRuning() || !shownButton(getUploadDivesProgressDialog(), "Finalize")) return;
            stage_ = 2;
            Logger::append("Driver: ending shown " + std::to_string(agent.jobRecord()));
            if (exitAtEnd_) {
                std::unique_ptr<wxMenu> menu(m_taskBarIcon->CreatePopupMenu());
                const int exit = menu->FindItem("Exit");
                menu.reset();
                wxCommandEvent event(wxEVT_MENU, exit);
                m_taskBarIcon->ProcessEvent(event);
            }
        }
    }

    wxTimer driver_;
    int stage_ = 0;
    bool exitAtEnd_ = false;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(DrivenAgentApp);

int main(int argc, char** argv) {
    if (const char* path = std::getenv("SORVANE_LOG_FILE"); path && *path) Logger::mirrorTo(path);
    return wxEntry(argc, argv);
}
