#pragma once
// The tray application in the test program's own process: a SorvaneAgentApp
// beside the test program's wxApp, started and stopped by each test, with a
// fake device tree and a fresh profile.

#include <wx/app.h>

#include <memory>
#include <string>
#include <vector>

#include "computers_factory/FakeSysfs.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_support/UiTest.h"

namespace app_test {

using namespace ui_test;

// The application with its state open to the tests; `trayHost` stands for
// the desktop's answer to "is there a tray?".
class TestAgentApp : public SorvaneAgentApp {
public:
    bool trayHost = true;

    // A test waits for the missing tray's notice no longer than this.
    TestAgentApp() { m_noTrayNoticeDelayMs = 200; }
    void setNoTrayNoticeDelay(int ms) { m_noTrayNoticeDelayMs = ms; }
    bool noTrayNoticeWaiting() const { return m_noTrayNoticeTimer && m_noTrayNoticeTimer->IsRunning(); }
    TrayKind trayKind() const { return m_trayKind; }
    // The desktop's trays changed (as the watch says).
    void traysChanged() { reconsiderTray(); }

    wxTimer* timer() const { return m_timer; }
    bool watchingPortEvents() const { return m_portWatch != nullptr; }
    bool deviceNotified() const { return m_deviceNotified; }
    SorvaneAgentTaskBarIcon* taskBarIcon() const { return m_taskBarIcon; }
    PendingRetryNotice* pendingRetry() const { return m_pendingRetry.get(); }

protected:
    bool isTrayAvailable() override { return trayHost && SorvaneAgentApp::isTrayAvailable(); }
};

// Lines of the agent log that equal `line`, or that contain `part`.
int countLines(const std::string& line);
int countLinesWith(const std::string& part);
// Whether the agent log holds these lines in this order (others may come between).
bool loggedInOrder(const std::vector<std::string>& lines);

class AppTest : public UiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // OnInit of the application; false when it refused to start.
    bool start();
    // OnExit of the application.
    int exit();

    // A known dive computer's cable: an FTDI adapter of Suunto.
    void plugCable();
    void unplugCable();
    // The port listing fails (no tty class in the device tree) or works again.
    void breakPortListing();
    void repairPortListing();

    FakeSysfs sysfs;
    std::unique_ptr<TestAgentApp> app;

private:
    wxAppConsole* testApp_ = nullptr;
    bool started_ = false;
    bool exited_ = false;
};

}  // namespace app_test
