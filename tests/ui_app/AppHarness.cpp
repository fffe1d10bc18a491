#include "ui_app/AppHarness.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "ui/MainFrame.h"

namespace app_test {

namespace {

// Settings are read once per process: no service at all (a closed loopback
// port), and port names below a folder of our own.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("SORVANE_API_URL", "http://127.0.0.1:9/api/", 1);
        devRoot = std::filesystem::path(::testing::TempDir()) / ("sv-app-dev-" + std::to_string(getpid()));
        std::filesystem::create_directories(devRoot);
        setenv("SORVANE_DEV_ROOT", devRoot.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(devRoot, ignored);
    }
    std::filesystem::path devRoot;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

int countLines(const std::string& line) {
    const auto lines = Logger::lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int countLinesWith(const std::string& part) {
    const auto lines = Logger::lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

bool loggedInOrder(const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const std::string& line : Logger::lines())
        if (next < wanted.size() && line == wanted[next]) ++next;
    return next == wanted.size();
}

void AppTest::SetUp() {
    UiTest::SetUp();
    std::error_code ignored;
    std::filesystem::remove(SorvaneAgent::configFile(), ignored);
    ProfileStore::current().load();
    setenv("SORVANE_SYSFS_ROOT", sysfs.root().c_str(), 1);
    Logger::clear();
    // A wxApp makes itself the toolkit's application when it is built and
    // unmakes itself when deleted; the test program's own stays in charge.
    testApp_ = wxApp::GetInstance();
    app = std::make_unique<TestAgentApp>();
    wxApp::SetInstance(testApp_);
}

void AppTest::TearDown() {
    if (started_ && !exited_) exit();
    // The toolkit deletes the main window after OnExit; here the test does.
    if (MainFrame* main = getMainFrame()) main->Destroy();
    setDialogs(nullptr, nullptr, nullptr);
    currentDialog = nullptr;
    isLoginEnable = true;
    pumpFor(30ms);
    app.reset();
    wxApp::SetInstance(testApp_);
    UiTest::TearDown();
}

bool AppTest::start() {
    started_ = true;
    return app->OnInit();
}

int AppTest::exit() {
    exited_ = true;
    return app->OnExit();
}

void AppTest::plugCable() {
    sysfs.addUsbSerial("ttyUSB0", 1, "0403", "f680");
}

void AppTest::unplugCable() {
    std::filesystem::remove(sysfs.root() + "/class/tty/ttyUSB0/device");
    std::filesystem::remove(sysfs.root() + "/class/tty/ttyUSB0");
}

void AppTest::breakPortListing() {
    std::filesystem::rename(sysfs.root() + "/class/tty", sysfs.root() + "/class/tty-away");
}

void AppTest::repairPortListing() {
    std::filesystem::rename(sysfs.root() + "/class/tty-away", sysfs.root() + "/class/tty");
}

}  // namespace app_test
