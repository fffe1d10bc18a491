#pragma once
// One window state of sorvane-screenshots (Screenshots.cpp runs each in a
// child process of its own, with a fresh private home folder).

#include <wx/toplevel.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_job/JobHarness.h"
#include "ui_support/AgentService.h"
#include "support/TestPaths.h"

namespace screenshots {

struct Context {
    std::string home;  // this state's private home folder
    std::unique_ptr<job_harness::DevService> service;
    bool pageLoaded = false;
    // What the state started besides the service (a bus, a program); ended with it.
    std::vector<std::shared_ptr<void>> held;

    // The development service as the agent's every service.
    void startService() {
        service = std::make_unique<job_harness::DevService>(SORVANE_DEVSERVER);
        ui_test::pointAgentAt(*service);
    }
};

struct Shot {
    const char* name;
    // Before the toolkit and the agent start: profile, environment, service.
    std::function<void(Context&)> prepare;
    // Builds and shows the window in its state; the window is captured.
    std::function<wxTopLevelWindow*(Context&)> open;
    // When the window needs time (a web page, a job): whether it is there.
    std::function<bool(Context&)> ready;
};

// The main window's and the upload progress dialog's states (WindowShots.cpp).
std::vector<Shot> windowShots();

}  // namespace screenshots
