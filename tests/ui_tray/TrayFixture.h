#pragma once
// What the tests of the tray icon share: its menu ids, the icon with its state
// open, profile fixtures, and a fixture with the windows, the development
// service, the stand-in library's jobs and the stand-in browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/menu.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"
#include "support/TestPaths.h"
#include "ui/AboutDialog.h"
#include "ui/LogDialog.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui_windows/WindowsHarness.h"

namespace windows_test {


inline constexpr char kStandinComputer[] = "LDC Suunto Vyper";
inline constexpr char kAnyPort[] = "/dev/ttyFAKE0";
inline constexpr char kComputerUpload[] = "path=/api/computerupload";
inline constexpr char kOfflineWarning[] =
    "You are currently offline. Connect to the internet and click on pending menu item to upload it.";

// The menu ids the tray answers to.
enum TrayItemId : int {
    kLastFirst = 1,
    kPendingFirst = 10,
    kUploadDives = 10002,
    kPendingUploads = 10003,
    kLastUploads = 10004,
    kLogout = 10005,
    kAbout = 10006,
    kSendLog = 10007,
    kUpdate = 10008,
    kExit = 10009,
};

// The icon with its menu state open to the tests, and an exit that only counts.
class TrayProbe : public SorvaneAgentTaskBarIcon {
public:
    using SorvaneAgentTaskBarIcon::m_lastIndexes;
    using SorvaneAgentTaskBarIcon::m_lastURLs;
    using SorvaneAgentTaskBarIcon::m_pendingDates;
    using SorvaneAgentTaskBarIcon::m_pendingIndexes;
    int exits = 0;

protected:
    void endProgram() override { ++exits; }
};

// "id label", with " >" for a submenu and " (disabled)" for an item that is off.
inline std::string describeItem(int id, const std::string& label, bool submenu, bool enabled) {
    return std::to_string(id) + " " + label + (submenu ? " >" : "") + (enabled ? "" : " (disabled)");
}

// The menu's items, one line each; with `deep`, a submenu's items follow it, indented.
inline std::vector<std::string> describe(wxMenu* menu, bool deep = false) {
    std::vector<std::string> items;
    for (wxMenuItem* item : menu->GetMenuItems()) {
        items.push_back(
            describeItem(item->GetId(), utf8(item->GetItemLabelText()), item->IsSubMenu(), item->IsEnabled()));
        if (deep && item->IsSubMenu())
            for (const std::string& child : describe(item->GetSubMenu(), true)) items.push_back("  " + child);
    }
    return items;
}

inline std::string date(long n) {
    return "2014/10/" + std::string(n < 9 ? "0" : "") + std::to_string(n + 1) + " - 10:0" +
           std::to_string(n % 10);
}

inline job_harness::ProgramResult cli(const std::vector<std::string>& args) {
    // The same profile and settings as this program's tray.
    return job_harness::runProgram(SORVANE_CLI, args);
}

class TrayMenu : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        tray = std::make_unique<TrayProbe>();
    }
    void TearDown() override {
        menu.reset();
        tray.reset();
        setDialogs(nullptr, nullptr, nullptr);
        WindowsTest::TearDown();
    }

    wxMenu* openMenu() {
        menu.reset(tray->CreatePopupMenu());
        return menu.get();
    }
    // The submenu of an item of the last menu, null when the item is plain or missing.
    wxMenu* submenu(int id) {
        wxMenuItem* item = menu->FindChildItem(id);
        return item ? item->GetSubMenu() : nullptr;
    }
    // The user picks an item of the menu, which the toolkit has closed already.
    void select(int id) {
        menu.reset();
        wxCommandEvent event(wxEVT_MENU, id);
        tray->ProcessEvent(event);
    }

    // An upload record as the progress dialog writes it, without an offline slot.
    static void writeRecord(long n, bool pending, const std::string& url = "") {
        using namespace profile_keys;
        ProfileStore::current().write(numberedKey(kIsPending, n), pending ? kTrue : kFalse);
        ProfileStore::current().write(numberedKey(kCurrentDateTime, n), date(n));
        ProfileStore::current().write(numberedKey(kCompletionURL, n), url);
        ProfileStore::current().write(kMaximumNumber, std::to_string(n));
    }

    // A job of the stand-in library with `dives` dives while the service is
    // down: kept in an offline slot and recorded as pending by the job itself.
    // Returns the record number.
    long keepOfflineUpload(int dives) {
        job_harness::ServiceOffline offline(service());
        useScenario("generate " + std::to_string(dives) + " 20\n");
        SorvaneAgent& agent = SorvaneAgent::instance();
        agent.startUploadDives(kStandinComputer, kAnyPort);
        EXPECT_TRUE(pumpUntil([&] { return !agent.isUploadDivesRuning(); }, 30s));
        offline.comeBack();
        EXPECT_EQ(agent.getErrors(), "");
        EXPECT_TRUE(agent.ischeckDisconnect());
        EXPECT_TRUE(UploadHistory::isPending(agent.jobRecord()));
        return agent.jobRecord();
    }

    // The number of dives in the document the service received last.
    static int divesOfTheNewestUpload() {
        const auto state = service().state();  // newest first
        if (state["uploads"].Empty()) return -1;
        return job_harness::countOf(state["uploads"][0]["document"].GetString(), "<DIVE>");
    }

    std::unique_ptr<TrayProbe> tray;
    std::unique_ptr<wxMenu> menu;
};

// The pending submenu for profile fixtures: entries written, then the labels
// of the submenu's items, or "no submenu".
struct PendingCase {
    const char* name;
    std::map<std::string, std::string> profile;
    std::vector<std::string> expected;
};

inline const PendingCase kPendingCases[] = {
    {"FlagNoHidesTheSubmenu",
     {{"maximumNumber", "1"}, {"isPending0", "true"}, {"isPending1", "true"}, {"checkPendingUpload", "no"}},
     {"no submenu"}},
    {"NoneOfTheRecordsPendingGivesAnEmptySubmenu",
     {{"maximumNumber", "1"},
      {"isPending0", "false"},
      {"isPending1", "false"},
      {"checkPendingUpload", "yes"}},
     {}},
    {"RecordsWithOtherWordsAreNotListed",
     {{"maximumNumber", "2"},
      {"isPending0", "true"},
      {"currentDateTime0", "2014/01/01 - 08:00"},
      {"isPending1", "TRUE"},
      {"isPending2", ""},
      {"checkPendingUpload", "yes"}},
     {"10 2014/01/01 - 08:00"}},
    {"MaximumNumberThatIsNoNumberReadsAsZero",
     {{"maximumNumber", "many"},
      {"isPending0", "true"},
      {"currentDateTime0", "2014/01/01 - 08:00"},
      {"isPending1", "true"},
      {"currentDateTime1", "2014/01/02 - 08:00"},
      {"checkPendingUpload", "yes"}},
     {"10 2014/01/01 - 08:00"}},
    {"ARecordWithoutDateIsNamedByItsNumber",
     {{"maximumNumber", "3"}, {"isPending3", "true"}, {"checkPendingUpload", "yes"}},
     {"10 Upload 3"}},
    {"NoRecordsNoSubmenu", {{"checkPendingUpload", "yes"}}, {"no submenu"}},
};

}  // namespace windows_test
