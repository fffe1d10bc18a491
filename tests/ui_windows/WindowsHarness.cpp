/*
 * Prepares the process-wide setup for the Windows UI tests and gives them shared helpers. A global
 * gtest environment starts one development service for the whole run, points the agent at it, sets
 * the variables for the device library and an empty fake device root, and installs a browser
 * script that only records the addresses it is given. WindowsTest::SetUp resets the profile,
 * faults, sysfs root, device scenario, browser record and log before each test. TearDown cancels
 * any upload before releasing the windows and pumping events. Free functions reach the shared
 * service, restart it on the same address, and read the browser record and choice controls.
 */
#include "ui_windows/WindowsHarness.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "support/TestPaths.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_support/AgentService.h"

namespace windows_test {

namespace {

using job_harness::DevService;
using job_harness::TempDir;
using job_harness::writeFile;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives an empty string, so callers can concatenate the result directly.
    return value ? value : "";
}

// Everything the agent's settings depend on is set here, before anything asks
// the agent for them.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        service = std::make_unique<DevService>(SORVANE_DEVSERVER);
        ui_test::pointAgentAt(*service);
        // These variables are set once, before any test, so the agent sees them when it first
        // reads its settings.
        setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN, 1);
        // Port names of the fake device trees; no device node exists below it.
        std::filesystem::create_directories(work.file("dev"));
        setenv("SORVANE_DEV_ROOT", work.file("dev").c_str(), 1);
        installBrowser();
    }
    void TearDown() override { service.reset(); }

    // A web browser of our own, the default for http and https addresses of
    // the private home folder: it only writes down what it was asked to open.
    void installBrowser() {
        const std::string script = work.file("browser.sh");
        // The script appends its first argument as one line, so openedInBrowser returns each
        // opened address as one entry, in order.
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened() + "'\n");
        chmod(script.c_str(), 0700);
        const std::string applications = env("XDG_DATA_HOME") + "/applications";
        std::filesystem::create_directories(applications);
        // The desktop entry registers the script for http and https addresses; %u passes the
        // address as the first argument.
        writeFile(applications + "/sorvane-test-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        // This makes the script the default handler for both schemes.
        writeFile(env("XDG_CONFIG_HOME") + "/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=sorvane-test-browser.desktop\n"
                  "x-scheme-handler/https=sorvane-test-browser.desktop\n");
    }

    std::string opened() const { return work.file("opened"); }

    std::string newScenario(const std::string& body) {
        // Each call writes a new numbered file (scenario-1, scenario-2, ...) and never rewrites an
        // earlier one; the body follows kDescriptors.
        const std::string path = work.file("scenario-" + std::to_string(++scenarios));
        writeFile(path, kDescriptors + body);
        return path;
    }

    TempDir work;
    std::unique_ptr<DevService> service;
    int scenarios = 0;
};

// Registered during static initialisation, so it exists before any test runs; gtest takes
// ownership, and the cast keeps a typed pointer to it.
Environment* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

}  // namespace

DevService& service() {
    return *environment->service;
}

void restartService(const std::vector<std::string>& extra) {
    const std::string base = environment->service->base();  // "http://127.0.0.1:PORT/"
    const std::string address = base.substr(7, base.size() - 8);
    // The old service is destroyed before the new one starts on the same address.
    environment->service.reset();
    environment->service = std::make_unique<DevService>(SORVANE_DEVSERVER, extra, address);
}

std::vector<std::string> openedInBrowser() {
    std::vector<std::string> lines;
    std::istringstream in(job_harness::readFile(environment->opened()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> itemsOf(wxChoice* choice) {
    std::vector<std::string> items;
    for (unsigned i = 0; i < choice->GetCount(); ++i)
        items.push_back(utf8(choice->GetString(i)) + "=" + idOf(choice, static_cast<int>(i)));
    return items;
}

std::string idOf(wxChoice* choice, int index) {
    // Returns "(none)" for an out-of-range index such as wxNOT_FOUND.
    if (index < 0 || static_cast<unsigned>(index) >= choice->GetCount()) return "(none)";
    if (!choice->HasClientObjectData()) return "(no id)";
    // The dynamic_cast makes client data of any other kind also read as "(no id)".
    auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(static_cast<unsigned>(index)));
    return data ? utf8(data->GetData()) : "(no id)";
}

int indexOfLabel(wxChoice* choice, const std::string& label) {
    // Passing true makes the match case-sensitive; the result is wxNOT_FOUND when the label is
    // absent.
    return choice->FindString(wxString::FromUTF8(label), true);
}

bool laidOutInside(wxWindow* child) {
    wxWindow* parent = child->GetParent();
    const wxRect area(parent->GetClientSize());
    // A child passes only if it is shown on screen, fits inside the parent's client area, is at
    // least its best height, and overlaps no other shown sibling.
    if (!child->IsShownOnScreen() || !area.Contains(child->GetRect()) ||
        child->GetSize().GetHeight() < child->GetBestSize().GetHeight())
        return false;
    for (wxWindow* other : parent->GetChildren())
        if (other != child && other->IsShown() && other->GetRect().Intersects(child->GetRect())) return false;
    return true;
}

std::string WindowsTest::portName(const std::string& tty) {
    return env("SORVANE_DEV_ROOT") + "/" + tty;
}

void WindowsTest::SetUp() {
    UiTest::SetUp();
    // A fresh profile: no session, no choices, no records.
    std::error_code ignored;
    // The error_code form ignores a missing file. Loading after the removal leaves the store with
    // an empty profile.
    std::filesystem::remove(SorvaneAgent::configFile(), ignored);
    ProfileStore::current().load();
    service().clearFaults();
    setenv("SORVANE_SYSFS_ROOT", sysfs.root().c_str(), 1);
    // An empty body leaves the scenario with only the descriptors.
    useScenario("");
    std::filesystem::remove(environment->opened(), ignored);
    Logger::clear();
    currentDialog = nullptr;
    isLoginEnable = true;
}

void WindowsTest::TearDown() {
    // Any running upload is cancelled before the windows are released. The short pump then handles
    // pending events before the base teardown.
    SorvaneAgent::instance().cancelUploadDives();
    currentDialog = nullptr;
    isLoginEnable = true;
    main.reset();
    progress.reset();
    pumpFor(20ms);
    UiTest::TearDown();
}

void WindowsTest::signIn() {
    ASSERT_TRUE(SorvaneAgent::instance().login_email(DevService::kEmail, DevService::kPassword));
}

void WindowsTest::useScenario(const std::string& body) {
    setenv("LIBDC_STANDIN_SCENARIO", environment->newScenario(body).c_str(), 1);
}

void WindowsTest::openWindows() {
    main = std::make_unique<MainProbe>();
    progress = std::make_unique<ProgressProbe>();
    // The two windows are linked both ways before the main window becomes the current dialog.
    main->setProgressDialog(progress.get());
    progress->setMainFrame(main.get());
    setCurrentDialog(main.get(), true);
}

bool WindowsTest::waitForTheJobToEnd(std::chrono::milliseconds limit) {
    return pumpUntil(
        [&] { return !SorvaneAgent::instance().isUploadDivesRuning() && !progress->_monitoring; }, limit);
}

std::string WindowsTest::profile(const std::string& key) const {
    return ProfileStore::current().read(key);
}

}  // namespace windows_test
