// Opens each window of the agent in each state it can show, on the X display
// of $DISPLAY, and writes one PNG per state (scripts/screenshots runs it on a
// private Xvfb display).
//   sorvane-screenshots FOLDER [STATE...]     all states, or the named ones
//   sorvane-screenshots --list
//
// Every state runs in a child process of its own, with a fresh private home
// folder, so that the agent's settings and profile (read once per process)
// can differ from state to state. A new state is one more entry in kShots (or
// in windowShots(), WindowShots.cpp, for the main window and the progress
// dialog): a `prepare` step that runs before the toolkit and the agent start (write the
// profile, set environment variables, start the development service), an
// `open` step that builds and shows the window in its state, and, if the
// window needs time (a web page, a job), a `ready` condition.
#include "ui_support/Screenshots.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/webview.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "cli_job/JobHarness.h"
#include "ui/AboutDialog.h"
#include "ui/FacebookAuthDialog.h"
#include "ui/LogDialog.h"
#include "ui/sorvane_agent_forms.h"
#include "ui_support/AgentService.h"

namespace {

using job_harness::DevService;

using screenshots::Context;
using screenshots::Shot;

// The ticket form as a diver fills it in (the e-mail comes from the profile).
class FilledTicketForm : public LogDialog {
public:
    FilledTicketForm() {
        subjectText->ChangeValue("Download stops at dive 3");
        messageText->ChangeValue(
            "My Vyper downloads two dives, then the agent says the computer does not answer.");
    }
};

// The layout of the main window before the working class fills it.
class MainForm : public MainDialogBase {
public:
    MainForm() : MainDialogBase(nullptr, wxID_ANY, "SorvaneAgent") {}

    void showUploadPanel() {
        loginPanel->Hide();
        uploadDivesPanel->Show();
        loggedInAsText->SetLabel("Logged in as: ann");
        selectMakeChoice->Append("Suunto");
        selectMakeChoice->SetSelection(0);
        selectModelChoice->Append("Vyper (Sorvane internal driver)");
        selectModelChoice->SetSelection(0);
        selectPortChoice->Append("/dev/ttyUSB0 (FTDI USB Serial Device)");
        selectPortChoice->SetSelection(0);
        uploadDivesPanel->Layout();
        Layout();
        GetSizer()->Fit(this);
        Centre(wxBOTH);
    }
};

const Shot kShots[] = {
    {"form_login_panel", nullptr, [](Context&) -> wxTopLevelWindow* { return new MainForm; }, nullptr},
    {"form_upload_panel", nullptr,
     [](Context&) -> wxTopLevelWindow* {
         auto* form = new MainForm;
         form->showUploadPanel();
         return form;
     },
     nullptr},
    {"about_dialog", nullptr, [](Context&) -> wxTopLevelWindow* { return new AboutDilog; }, nullptr},
    {"ticket_form", nullptr,
     [](Context&) -> wxTopLevelWindow* {
         ProfileStore::current().write("login_email", "ann@example.com");
         return new FilledTicketForm;
     },
     nullptr},
    {"facebook_dialog", [](Context& c) { c.startService(); },
     [](Context& c) -> wxTopLevelWindow* {
         auto* dialog = new FacbookAuthDialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition,
                                              wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
         dialog->Bind(wxEVT_WEBVIEW_LOADED, [&c](wxWebViewEvent& e) {
             if (e.GetURL().Contains("/dialog/oauth")) c.pageLoaded = true;
             e.Skip();
         });
         return dialog;
     },
     [](Context& c) { return c.pageLoaded; }},
};

std::vector<Shot> allShots() {
    std::vector<Shot> shots(std::begin(kShots), std::end(kShots));
    const std::vector<Shot> windows = screenshots::windowShots();
    shots.insert(shots.end(), windows.begin(), windows.end());
    return shots;
}

class ShotApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// Runs the event loop until the condition holds or the time is up.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        loop->DispatchTimeout(5);
        for (int i = 0; i < 100 && loop->Pending(); ++i) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
}

// The window as it is on the screen (there is no window manager on the
// display, so no frame around it).
bool capture(wxTopLevelWindow* window, const std::string& path) {
    const wxRect r = window->GetScreenRect();
    wxBitmap shot(r.width, r.height, 24);
    {
        wxMemoryDC memory(shot);
        wxScreenDC screen;
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    return shot.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

// One state, in this (child) process; the exit status of the child.
int runShot(const Shot& shot, const std::string& folder, int argc, char** argv) {
    Context context;
    std::string pattern = (std::filesystem::temp_directory_path() / "sv-shot-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    context.home = pattern;
    setenv("HOME", context.home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (context.home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (context.home + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (context.home + "/data").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 0);
    // Web pages drawn without GL compositing, so that reading the screen sees them.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    std::filesystem::create_directories(context.home + "/config");
    int status = 1;
    try {
        if (shot.prepare) shot.prepare(context);
        wxApp::SetInstance(new ShotApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) throw std::runtime_error("no display");
        wxInitAllImageHandlers();
        delete wxLog::SetActiveTarget(new wxLogStderr);
        {
            wxGUIEventLoop loop;
            wxEventLoopActivator activate(&loop);
            wxTopLevelWindow* window = shot.open(context);
            window->Show();
            window->Raise();
            const bool ready =
                pumpUntil([&] { return !shot.ready || shot.ready(context); }, std::chrono::seconds(30));
            // Let the window finish painting.
            pumpUntil([] { return false; }, std::chrono::milliseconds(ready ? 500 : 0));
            const std::string path = folder + "/" + shot.name + ".png";
            if (!ready)
                std::fprintf(stderr, "%s: not ready after 30 s\n", shot.name);
            else if (!capture(window, path))
                std::fprintf(stderr, "%s: cannot write %s\n", shot.name, path.c_str());
            else
                status = 0;
            window->Destroy();
            pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        }
        wxTheApp->OnExit();
        wxEntryCleanup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", shot.name, e.what());
    }
    context.service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(context.home, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Shot> shots = allShots();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Shot& s : shots) std::printf("%s\n", s.name);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: sorvane-screenshots FOLDER [STATE...] | --list\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::string> wanted(argv + 2, argv + argc);
    for (const std::string& name : wanted) {
        bool known = false;
        for (const Shot& s : shots) known = known || name == s.name;
        if (!known) {
            std::fprintf(stderr, "unknown state '%s' (--list shows them)\n", name.c_str());
            return 2;
        }
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    int failures = 0;
    for (const Shot& shot : shots) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shot.name) == wanted.end()) continue;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) _exit(runShot(shot, folder, 1, argv));
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s: failed\n", shot.name);
            ++failures;
            continue;
        }
        std::printf("%s/%s.png\n", folder.c_str(), shot.name);
    }
    return failures ? 1 : 0;
}
