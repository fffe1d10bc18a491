// How responsive the windows stay while a big job runs: the main window starts
// a job of the stand-in libdivecomputer (1000 dives of 600 samples by default)
// that uploads to a sorvane-devserver started as a child process, and the
// upload progress dialog follows it with its 100 ms poll, on an X display.
// The event loop is run by hand; the longest time between the ends of two of
// its iterations, from the start of the job until the dialog shows the
// outcome, is how long the diver could have seen the windows stand still.
// Cancel and the done button, which wait by design, are not pressed. The job
// runs R times (3 by default); the smallest of the runs' longest stalls is
// printed as `ui longest stall ms`, as the machine may be shared.
//
// Then the automatic retry: an upload is kept while the service is down, and
// the service holds the retry's post of it open for 20 s. Meanwhile the diver
// opens the tray menu, chooses "Upload Dives" there, presses the main
// window's "Upload Dives" (a small job runs) and opens the ticket form. The
// last line is the longest stall from the moment the service holds the post
// until the retry has sent it, `ui stall during retry ms` (goal: at most 50).
//
// Between the two, a Bluetooth scan: the diver picks a Bluetooth LE model and
// presses "Scan", against the tests' own BlueZ on a private system bus; the
// longest stall from the press until the scan has ended and listed the
// computer is `ui stall during scan ms` (goal: at most 50).
//
//   ui_poll_bench [--dives=N] [--samples=S] [--repeats=R]
// Needs $DISPLAY (e.g. under Xvfb); without it the benchmark is skipped.
#include <stdlib.h>
#include <time.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "cli_job/JobHarness.h"
#include "support/FakeBluezRun.h"
#include "support/PrivateBus.h"
#include "support/TestPaths.h"
#include "ui/BluetoothPin.h"
#include "ui/LogDialog.h"
#include "ui/PendingRetryNotice.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui_support/AgentService.h"
#include "ui_support/UserActions.h"
#include "ui_windows/WindowProbes.h"

namespace {

using Clock = std::chrono::steady_clock;
using job_harness::DevService;
using namespace profile_keys;

class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One pass of the event loop: what waits (at most 1 ms), then what is queued.
void iterate(wxEventLoopBase& loop) {
    loop.DispatchTimeout(1);
    for (int i = 0; i < 100 && loop.Pending(); ++i) loop.Dispatch();
    wxTheApp->ProcessPendingEvents();
    loop.ProcessIdle();
}

// CPU time of the calling thread: a long iteration that used little of it was
// waiting (a lock, or the machine's other work), not computing.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
    double jobSeconds = 0;
    double longestStallMs = 0;
    double stallAtSeconds = 0;  // when the longest stall ended, from the start of the job
    double stallCpuMs = 0;      // the UI thread's CPU time in it
    bool stallPolled = false;   // whether the dialog's poll ran in it
    long polls = 0;
    std::string outcome;  // the status line at the end
    bool finished = false;
};

// One job, started with the main window's button; `polls` counts the dialog's ticks.
Figures runJob(windows_test::MainProbe& main, windows_test::ProgressProbe& progress, const long& polls) {
    Figures f;
    wxEventLoopBase& loop = *wxEventLoopBase::GetActive();
    // Let the windows settle as the diver would see them.
    for (const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;)
        iterate(loop);

    ui_test::click(main.uploadDivesButton);
    if (!progress._monitoring) {
        f.outcome = "the job did not start";
        return f;
    }
    const long pollsBefore = polls;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::minutes(10);
    Clock::time_point last = start;
    Clock::duration longest{};
    Clock::time_point longestEnd = start;
    double lastCpu = threadCpuMs();
    while (progress._monitoring && Clock::now() < deadline) {
        const long polled = polls;
        iterate(loop);
        const Clock::time_point now = Clock::now();
        const double cpu = threadCpuMs();
        if (now - last > longest) {
            longest = now - last;
            longestEnd = now;
            f.stallCpuMs = cpu - lastCpu;
            f.stallPolled = polls != polled;
        }
        last = now;
        lastCpu = cpu;
    }
    f.polls = polls - pollsBefore;
    f.jobSeconds = ms(last - start) / 1000.0;
    f.longestStallMs = ms(longest);
    f.stallAtSeconds = ms(longestEnd - start) / 1000.0;
    f.finished = !progress._monitoring;
    f.outcome = progress.statusText->GetLabel().utf8_string();
    return f;
}

// The tray's ids of its "Upload Dives" item.
constexpr int kTrayUploadDives = 10002;

// The longest stall while the service holds the retry's post (see the top of
// this file); negative when the run went wrong, with the reason in `why`.
double retryStall(windows_test::MainProbe& main, windows_test::ProgressProbe& progress, DevService& service,
                  const long& polls, const std::string& smallScenario, std::string& why) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    wxEventLoopBase& loop = *wxEventLoopBase::GetActive();
    setenv("LIBDC_STANDIN_SCENARIO", smallScenario.c_str(), 1);
    service.goOffline();
    const Figures kept = runJob(main, progress, polls);
    service.comeBack();
    const long record = agent.jobRecord();
    if (!kept.finished || !agent.ischeckDisconnect() || !UploadHistory::isPending(record)) {
        why = "the upload was not kept: " + kept.outcome + agent.getErrors();
        return -1;
    }
    service.addFault("slow,delay=20000,count=1,path=/api/computerupload.json");
    setenv("SORVANE_RETRY_PENDING", "true", 1);
    setenv("SORVANE_RETRY_FIRST_DELAY", "1", 1);
    setenv("SORVANE_RETRY_MAX_DELAY", "1", 1);
    int notices = 0;
    PendingRetryNotice retry(
        [&notices](const std::string&, const std::string&, const std::string&) { ++notices; });
    retry.start();
    // Until the service holds the post (the fault is then used up).
    const auto held = [&service] {
        return job_harness::httpRequest("GET", service.base() + "_faults").body.find("slow") ==
               std::string::npos;
    };
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(15);;) {
        for (const Clock::time_point next = Clock::now() + std::chrono::milliseconds(20);
             Clock::now() < next;)
            iterate(loop);
        if (held()) break;
        if (Clock::now() >= until) {
            why = "the retry's post did not reach the service";
            return -1;
        }
    }

    SorvaneAgentTaskBarIcon tray;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(60);
    Clock::time_point last = start;
    Clock::duration longest{};
    int step = 0;  // the diver's next action
    const char* const actions[] = {"opening the menu", "the menu's Upload Dives", "the window's Upload Dives",
                                   "opening the ticket form"};
    const char* longestIn = "no action of the diver";  // what the longest iteration did
    Clock::time_point jobStarted, formOpened;
    while (notices == 0 && Clock::now() < deadline) {
        iterate(loop);
        const Clock::duration into = Clock::now() - start;
        using std::chrono::milliseconds;
        const int before = step;
        if (step == 0 && into > milliseconds(200)) {
            std::unique_ptr<wxMenu> menu(tray.CreatePopupMenu());
            ++step;
        } else if (step == 1 && into > milliseconds(400)) {
            wxCommandEvent choose(wxEVT_MENU, kTrayUploadDives);
            tray.ProcessEvent(choose);
            ++step;
        } else if (step == 2 && into > milliseconds(600)) {
            ui_test::click(main.uploadDivesButton);
            jobStarted = Clock::now();
            ++step;
        } else if (step == 3 && !progress._monitoring) {
            // As the tray's "Send Log" opens it, without printing the log.
            auto* form = new LogDialog;
            form->destroyWhenDone();
            form->Show();
            formOpened = Clock::now();
            ++step;
        }
        const Clock::time_point now = Clock::now();
        if (now - last > longest) {
            longest = now - last;
            longestIn = step != before ? actions[before] : "no action of the diver";
        }
        last = now;
    }
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<LogDialog*>(window)) window->Destroy();
    iterate(loop);
    std::printf(
        "retry: its post held %.1f s; menu, Upload Dives (its job ended %.1f s after the press) and the "
        "ticket form %s; longest stall %.1f ms (%s)\n",
        ms(last - start) / 1000.0, step > 3 ? ms(formOpened - jobStarted) / 1000.0 : 0.0,
        step > 3 ? "done" : "not all done", ms(longest), longestIn);
    if (notices == 0 || UploadHistory::isPending(record)) {
        why = "the retry did not send the kept upload";
        return -1;
    }
    if (step <= 3 || progress.statusText->GetLabel().utf8_string().rfind(
                         "Your dive computer data have been successfully sent", 0) != 0) {
        why = "the diver's actions did not all happen: " + progress.statusText->GetLabel().utf8_string() +
              agent.getErrors();
        return -1;
    }
    return ms(longest);
}

// The Bluetooth LE computer behind the bench's BlueZ.
constexpr char kPerdixAddress[] = "C4:7C:8D:6A:01:FF";
constexpr char kPerdixLabel[] = "Perdix 2 (Bluetooth LE)";

void choose(wxChoice* choice, const std::string& label) {
    const int index = choice->FindString(wxString::FromUTF8(label), true);
    if (index < 0) throw std::runtime_error("no \"" + label + "\" to choose");
    ui_test::choose(choice, index);
}

// The longest stall from the press of "Scan" until the scan has ended (see
// the top of this file); negative when it went wrong, with the reason in `why`.
double scanStall(windows_test::MainProbe& main, std::string& why) {
    wxEventLoopBase& loop = *wxEventLoopBase::GetActive();
    choose(main.selectMakeChoice, "Shearwater");
    choose(main.selectModelChoice, "Perdix 2");
    if (!main.scanButton->IsShown()) {
        why = "no Scan for a Bluetooth LE model";
        return -1;
    }
    for (const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;)
        iterate(loop);
    const Clock::time_point start = Clock::now();
    ui_test::click(main.scanButton);
    const Clock::time_point deadline = start + std::chrono::seconds(60);
    Clock::time_point last = start;
    Clock::duration longest{};
    while (!main.scanButton->IsEnabled() && Clock::now() < deadline) {
        iterate(loop);
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    }
    const bool found = main.selectPortChoice->GetStringSelection().utf8_string().rfind(kPerdixLabel, 0) == 0;
    std::printf("scan: ended after %.1f s, %s; longest stall %.1f ms\n", ms(last - start) / 1000.0,
                found ? "the computer listed and chosen" : "the computer not chosen", ms(longest));
    if (!main.scanButton->IsEnabled() || !found) {
        why = "the scan did not end with the computer chosen";
        return -1;
    }
    // Back to the jobs' computer.
    choose(main.selectMakeChoice, "Suunto");
    choose(main.selectModelChoice, "Vyper");
    return ms(longest);
}

}  // namespace

int main(int argc, char** argv) {
    int dives = 1000;
    int samples = 600;
    int repeats = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strncmp(argv[i], "--dives=", 8)) {
            dives = std::atoi(argv[i] + 8);
        } else if (!std::strncmp(argv[i], "--samples=", 10)) {
            samples = std::atoi(argv[i] + 10);
        } else if (!std::strncmp(argv[i], "--repeats=", 10)) {
            repeats = std::atoi(argv[i] + 10);
        } else {
            std::fprintf(stderr, "usage: ui_poll_bench [--dives=N] [--samples=S] [--repeats=R]\n");
            return 2;
        }
    }
    if (dives < 1 || samples < 1 || repeats < 1) {
        std::fprintf(stderr, "ui_poll_bench: --dives, --samples and --repeats take numbers from 1\n");
        return 2;
    }
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::printf(
            "ui_poll_bench: skipped: the windows need an X display and DISPLAY is not set; run it on one, "
            "e.g. under Xvfb (source scripts/x-display.sh; start_x_display; build/bench/ui_poll_bench)\n");
        return 0;
    }
    const std::string standin = LIBDC_STANDIN;
    const std::string devserver = DEVSERVER_PROGRAM;

    int result = 1;
    try {
        // A home folder, settings and devices of its own, all before the agent
        // and the toolkit exist: both read them once.
        job_harness::TempDir work;
        const std::string home = work.file("home");
        std::filesystem::create_directories(home + "/config");
        std::filesystem::create_directories(work.file("sys/class/tty"));  // no serial ports
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 0);
        setenv("SORVANE_SYSFS_ROOT", work.file("sys").c_str(), 1);
        DevService service(devserver);
        ui_test::pointAgentAt(service);
        // The product's default: the clients wait out the retry's held post.
        setenv("SORVANE_LOW_SPEED_TIME", "60", 1);
        const std::string scenario = work.file("scenario");
        // With a Bluetooth LE model for the scan: the list of computers is made once.
        const std::string descriptors =
            "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
            "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n";
        job_harness::writeFile(scenario, descriptors + "generate " + std::to_string(dives) + " " +
                                             std::to_string(samples) + "\n");
        setenv("SORVANE_LIBDIVECOMPUTER", standin.c_str(), 1);
        setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
        const std::string smallScenario = work.file("small-scenario");
        job_harness::writeFile(smallScenario, descriptors + "generate 2 20\n");
        // Never the machine's own Bluetooth: a system bus and BlueZ of the bench's.
        test_bus::PrivateBus bus(work.path());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        test_bluez::FakeBluezRun air(bus, standin, {"--device", std::string(kPerdixAddress) + ",Perdix 2"});
        useBluetoothLE();

        SorvaneAgent& agent = SorvaneAgent::instance();
        if (!agent.login_email(DevService::kEmail, DevService::kPassword))
            throw std::runtime_error("no sign-in");
        // The diver's last choice, the port chosen by hand (the stand-in opens any).
        ProfileStore::current().write(kDiveComputerMake, "Suunto");
        ProfileStore::current().write(kDiveComputerModel, "Vyper");
        ProfileStore::current().write(kSelectPortManual, "1");

        wxApp::SetInstance(new BenchApp);
        int wxArgc = 1;
        if (!wxEntryStart(wxArgc, argv) || !wxTheApp->CallOnInit())
            throw std::runtime_error(std::string("the toolkit did not start on display ") +
                                     std::getenv("DISPLAY"));
        wxInitAllImageHandlers();
        delete wxLog::SetActiveTarget(new wxLogStderr);
        // The loop is run by hand: closing the last window must not try to end a Run().
        wxTheApp->SetExitOnFrameDelete(false);
        // An assertion reports and goes on; a dialog would stop the run.
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& condition,
                              const wxString& message) {
            std::fprintf(stderr, "wx assertion at %s:%d: %s %s\n", file.utf8_string().c_str(), line,
                         condition.utf8_string().c_str(), message.utf8_string().c_str());
        });
        double best = -1;
        bool allSent = true;
        double duringScan = -1;
        double duringRetry = -1;
        std::string scanProblem;
        std::string retryProblem;
        {
            wxGUIEventLoop loop;
            wxEventLoopActivator activate(&loop);
            // The windows as the application makes them at start.
            auto* main = new windows_test::MainProbe;
            auto* progress = new windows_test::ProgressProbe;
            main->setProgressDialog(progress);
            progress->setMainFrame(main);
            setCurrentDialog(main, true);
            long polls = 0;
            progress->Bind(
                wxEVT_TIMER,
                [&polls](wxTimerEvent& e) {
                    ++polls;
                    e.Skip();  // on to the dialog's own poll
                },
                100);
            for (int run = 1; run <= repeats; ++run) {
                const Figures f = runJob(*main, *progress, polls);
                const bool sent =
                    f.finished &&
                    f.outcome.rfind("Your dive computer data have been successfully sent", 0) == 0;
                std::printf(
                    "job %d: %d dives of %d samples in %.2f s, %ld polls; longest stall %.1f ms, ended %.2f "
                    "s "
                    "into the job, %.1f ms of it computing in the window thread, %s\n",
                    run, agent.uploadDivesStatus().current_dive.load(), samples, f.jobSeconds, f.polls,
                    f.longestStallMs, f.stallAtSeconds, f.stallCpuMs,
                    f.stallPolled ? "the progress dialog polled in it" : "no poll in it");
                if (!sent) {
                    std::fprintf(stderr, "ui_poll_bench: job %d did not end as sent: %s%s\n", run,
                                 f.outcome.c_str(), agent.getErrors().c_str());
                    allSent = false;
                    break;
                }
                if (best < 0 || f.longestStallMs < best) best = f.longestStallMs;
            }
            if (allSent) duringScan = scanStall(*main, scanProblem);
            if (allSent)
                duringRetry = retryStall(*main, *progress, service, polls, smallScenario, retryProblem);
            agent.cancelUploadDives();
            currentDialog = nullptr;
            main->Destroy();
            progress->Destroy();
            iterate(loop);
        }
        wxTheApp->OnExit();
        wxEntryCleanup();
        if (allSent) {
            // The machine may be shared: its other work only adds to a stall,
            // so the best run is the windows' own figure.
            std::printf("ui longest stall ms: %.1f\n", best);
            if (duringScan >= 0)
                std::printf("ui stall during scan ms: %.1f\n", duringScan);
            else
                std::fprintf(stderr, "ui_poll_bench: during the scan: %s\n", scanProblem.c_str());
            if (duringScan >= 0 && duringRetry >= 0) {
                std::printf("ui stall during retry ms: %.1f\n", duringRetry);
                result = 0;
            } else {
                std::fprintf(stderr, "ui_poll_bench: during the retry: %s\n", retryProblem.c_str());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ui_poll_bench: %s\n", e.what());
    }
    return result;
}
