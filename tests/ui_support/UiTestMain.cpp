// The main of every ui test program: the toolkit on the X display of the test
// run, then the tests inside an active event loop. Listing the tests (which
// the build does to register them) needs no display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/PrivateBus.h"
#include "ui_support/UiTest.h"

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

void failOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << function.utf8_string() << ": "
                                          << condition.utf8_string() << " " << message.utf8_string();
}

// A home folder of the test program's own, so that the agent's profile, its
// settings and the web engine's caches never touch the user's.
class PrivateHome {
public:
    PrivateHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-ui-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
        if (path_.empty()) return;
        std::filesystem::create_directories(path_ + "/config");
        setenv("HOME", path_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path_ + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

namespace ui_test {

ModalSeam* g_seam = nullptr;
test_bus::PrivateBus* g_bus = nullptr;

test_bus::PrivateBus& sessionBus() {
    return *g_bus;
}

ModalSeam& modals() {
    return *g_seam;
}

}  // namespace ui_test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    if (!getenv("DISPLAY")) {
        std::fprintf(stderr, "The window tests need an X display; scripts/test starts one (Xvfb).\n");
        return 1;
    }
    PrivateHome home;
    if (!home.ok()) {
        std::fprintf(stderr, "No private home folder for the window tests.\n");
        return 1;
    }
    // A session bus and a runtime folder of the program's own: the tests (and
    // the agents they start) never meet the user's desktop, its tray or its
    // notifications, and tests that play the desktop do it here.
    const std::string runtime = home.path() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::unique_ptr<test_bus::PrivateBus> bus;
    try {
        bus = std::make_unique<test_bus::PrivateBus>(runtime);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "No private session bus for the window tests: %s (scripts/bootstrap installs dbus).\n",
                     e.what());
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ui_test::g_bus = bus.get();
    setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus on the test display
    setenv("GDK_BACKEND", "x11", 0);

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "The toolkit did not start on display %s.\n", getenv("DISPLAY"));
        return 1;
    }
    wxInitAllImageHandlers();
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(failOnAssert);

    int result = 1;
    {
        ui_test::ModalSeam seam;
        ui_test::g_seam = &seam;
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = RUN_ALL_TESTS();
        // Windows the tests left behind go now, while the loop still exists.
        const wxWindowList left = wxTopLevelWindows;
        for (wxWindow* window : left) window->Destroy();
        ui_test::pumpFor(std::chrono::milliseconds(50));
        ui_test::g_seam = nullptr;
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    ui_test::g_bus = nullptr;
    return result;
}
