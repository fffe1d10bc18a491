// Which icon the agent puts up, and reaching the session bus without waiting
// on one that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cli_job/JobHarness.h"
#include "support/UnixSocket.h"
#include "ui/SessionBus.h"
#include "ui/TrayChoice.h"

namespace {

TEST(TrayChoice, TheDesktopDecidesUnlessTheSettingNamesAKind) {
    struct Case {
        TrayMode mode;
        bool watcher, xTray;
        TrayKind kind;
    } const cases[] = {
        {TrayMode::Auto, true, true, TrayKind::StatusNotifier},
        {TrayMode::Auto, true, false, TrayKind::StatusNotifier},
        {TrayMode::Auto, false, true, TrayKind::XEmbed},
        {TrayMode::Auto, false, false, TrayKind::None},
        {TrayMode::Sni, false, true, TrayKind::StatusNotifier},
        {TrayMode::Xembed, true, false, TrayKind::XEmbed},
        {TrayMode::None, true, true, TrayKind::None},
    };
    for (const Case& c : cases) {
        const TrayChoice choice = chooseTray(c.mode, c.watcher, c.xTray);
        EXPECT_EQ(choice.kind, c.kind) << trayModeName(c.mode) << " " << c.watcher << c.xTray;
        EXPECT_FALSE(choice.reason.empty());
    }
    EXPECT_EQ(chooseTray(TrayMode::Auto, false, false).reason, "neither a status notifier watcher nor an X11 tray");
    EXPECT_EQ(chooseTray(TrayMode::None, true, true).reason, "the setting tray says none");
}

// The address is set for the calls inside and restored after.
class BusAddress {
public:
    explicit BusAddress(const char* address) {
        const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        had_ = before != nullptr;
        if (had_) saved_ = before;
        setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    }
    ~BusAddress() {
        if (had_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(SessionBus, NoBusAnnouncedIsNoBus) {
    BusAddress none("");
    std::string why;
    EXPECT_EQ(session_bus::openPrivate(&why), nullptr);
    EXPECT_EQ(why, "no session bus is announced (DBUS_SESSION_BUS_ADDRESS)");
}

// A socket that takes the connection and never says a word: the agent's
// start must not hang on it.
TEST(SessionBus, ABusThatNeverAnswersIsGivenUpOnAtItsLimit) {
    job_harness::TempDir folder;
    const std::string path = folder.file("silent");
    const int silent = test_socket::bindAt(path, true);
    ASSERT_GE(silent, 0);
    BusAddress hung(("unix:path=" + path).c_str());
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session_bus::openPrivate(&why), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(why, "no session bus: the session bus did not answer within 150 ms");
    EXPECT_LT(waited, std::chrono::seconds(5)) << "it waited on the silent bus";
    close(silent);

    // A socket nobody listens at any more answers at once.
    std::string gone;
    EXPECT_EQ(session_bus::openPrivate(&gone), nullptr);
    EXPECT_NE(gone.find("no session bus: "), std::string::npos) << gone;
}

}  // namespace
