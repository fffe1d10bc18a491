#pragma once
// A real desktop nobody here wrote: Xfce's panel (xfce4-panel 4.18) with its
// Status Tray, which is the status notifier watcher, a status notifier host
// and an X11 tray at once, on an X display of its own (it takes the X11 tray
// from whoever holds it) and the test program's session bus. Its settings
// daemon (xfconfd) is started here, as the bus starts nothing on demand.
// Every process is ended by its id: the panel, the plugin wrapper it started,
// the settings daemon and the display.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli_job/JobHarness.h"

namespace app_test {

class XfceSession {
public:
    XfceSession() {
        display_ = std::make_unique<job_harness::Child>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        if (!job_harness::waitFor(
                [&] { return job_harness::readFile(display_->outputFile()).find('\n') != std::string::npos; },
                std::chrono::seconds(20)))
            throw std::runtime_error("Xvfb gave no display number");
        std::string number = job_harness::readFile(display_->outputFile());
        number.erase(number.find('\n'));
        displayName_ = ":" + number;

        const std::string channel = folder_.file("config/xfce4/xfconf/xfce-perchannel-xml");
        std::filesystem::create_directories(channel);
        // One panel with the Status Tray only; configver 2 skips the first-start dialog.
        job_harness::writeFile(channel + "/xfce4-panel.xml", R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="24"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)xml");
        settings_ =
            std::make_unique<job_harness::Child>(settingsDaemon(), std::vector<std::string>{}, environment());
    }
    ~XfceSession() {
        stopPanel();
        settings_.reset();
        display_.reset();
    }
    XfceSession(const XfceSession&) = delete;
    XfceSession& operator=(const XfceSession&) = delete;

    const std::string& display() const { return displayName_; }

    void startPanel() {
        // No window manager on the test display: the panel need not wait for one.
        panel_ = std::make_unique<job_harness::Child>(
            "/usr/bin/xfce4-panel", std::vector<std::string>{"--disable-wm-check"}, environment());
    }

    // Ends the panel as a session's end does (SIGTERM), and the plugin wrapper
    // it started, which goes with it.
    void stopPanel() {
        if (!panel_) return;
        const std::set<pid_t> wrappers = childrenOf(panel_->pid());
        panel_->signal(SIGTERM);
        panel_->wait();
        panel_.reset();
        for (const pid_t pid : wrappers) {
            if (!job_harness::waitFor([&] { return !alive(pid); }, std::chrono::seconds(5)))
                kill(pid, SIGKILL);
        }
    }

private:
    // /usr/lib/<multiarch>/xfce4/xfconf/xfconfd
    static std::string settingsDaemon() {
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
            const std::filesystem::path daemon = entry.path() / "xfce4/xfconf/xfconfd";
            if (std::filesystem::exists(daemon)) return daemon.string();
        }
        throw std::runtime_error("xfconfd is not installed (scripts/bootstrap installs xfce4-panel)");
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", displayName_},
                {"HOME", folder_.path()},
                {"XDG_CONFIG_HOME", folder_.file("config")},
                {"XDG_CACHE_HOME", folder_.file("cache")},
                {"NO_AT_BRIDGE", "1"},
                {"SESSION_MANAGER", ""}};
    }

    static std::string statOf(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        return std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    }
    static bool alive(pid_t pid) {
        const std::string text = statOf(pid);
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    static std::set<pid_t> childrenOf(pid_t parent) {
        std::set<pid_t> children;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string text = statOf(std::stoi(name));
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            // ") S PPID ..."
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            if (rest >> state >> ppid && ppid == parent) children.insert(std::stoi(name));
        }
        return children;
    }

    job_harness::TempDir folder_;
    std::string displayName_;
    std::unique_ptr<job_harness::Child> display_;
    std::unique_ptr<job_harness::Child> settings_;
    std::unique_ptr<job_harness::Child> panel_;
};

}  // namespace app_test
