// The window thread while another sender's request is under way: the automatic
// retry's post held open by the development service, or a send of
// `sorvane-cli`. The tray menu, "Upload Dives", the ticket form and the
// update check answer without waiting for that request, and a tray send of
// the same upload says it is being sent already instead of waiting for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/menu.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "agent/ProfileKeys.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "ui/LogDialog.h"
#include "ui/PendingRetryNotice.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/TaskBarIcon.h"
#include "ui_windows/WindowsHarness.h"
#include "support/TestPaths.h"

namespace windows_test {
namespace {

using job_harness::DevService;
using ::testing::Contains;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const char kStandinComputer[] = "LDC Suunto Vyper";
const char kAnyPort[] = "/dev/ttyFAKE0";
const char kUploadPath[] = "path=/api/computerupload.json";
const char kNotSignedIn[] = "User is not logged in or login is expired.\nPlease, try to login.";
const char kUnderWay[] = "This upload is being sent already.";

// Menu ids of the tray.
enum : int {
    kPendingFirst = 10,
    kUploadDives = 10002,
    kSendLog = 10007,
    kUpdate = 10008,
};

// Far below the 20 s the service holds the retry's request, far above what a
// menu or a window needs on a busy machine.
constexpr std::chrono::milliseconds kAtOnce(5000);

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::vector<std::string> labels(wxMenu* menu) {
    std::vector<std::string> items;
    for (wxMenuItem* item : menu->GetMenuItems()) items.push_back(utf8(item->GetItemLabelText()));
    return items;
}

std::vector<LogDialog*> ticketForms() {
    std::vector<LogDialog*> forms;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* form = dynamic_cast<LogDialog*>(window); form && !form->IsBeingDeleted())
            forms.push_back(form);
    return forms;
}

class TrayStall : public WindowsTest {
protected:
    void SetUp() override {
        // The client waits out the held post (the product's default); set
        // before the agent reads its settings, at its first use.
        setenv("SORVANE_LOW_SPEED_TIME", "60", 1);
        WindowsTest::SetUp();
        setenv("SORVANE_RETRY_PENDING", "true", 1);
        setenv("SORVANE_RETRY_FIRST_DELAY", "1", 1);
        setenv("SORVANE_RETRY_MAX_DELAY", "1", 1);
        tray = std::make_unique<SorvaneAgentTaskBarIcon>();
        ASSERT_EQ(SorvaneAgent::instance().settings().lowSpeedTime, 60);
    }
    void TearDown() override {
        retry.reset();
        menu.reset();
        tray.reset();
        for (LogDialog* form : ticketForms()) form->Destroy();
        setDialogs(nullptr, nullptr, nullptr);
        unsetenv("SORVANE_RETRY_PENDING");
        unsetenv("SORVANE_RETRY_FIRST_DELAY");
        unsetenv("SORVANE_RETRY_MAX_DELAY");
        WindowsTest::TearDown();
    }

    wxMenu* openMenu() {
        menu.reset(tray->CreatePopupMenu());
        return menu.get();
    }
    void select(int id) {
        menu.reset();
        wxCommandEvent event(wxEVT_MENU, id);
        tray->ProcessEvent(event);
    }

    // A job of the stand-in library while the service is down: kept pending.
    long keepOfflineUpload() {
        job_harness::ServiceOffline offline(service());
        useScenario("generate 2 20\n");
        SorvaneAgent& agent = SorvaneAgent::instance();
        agent.startUploadDives(kStandinComputer, kAnyPort);
        EXPECT_TRUE(pumpUntil([&] { return !agent.isUploadDivesRuning(); }, 30s));
        offline.comeBack();
        EXPECT_EQ(agent.getErrors(), "");
        EXPECT_TRUE(UploadHistory::isPending(agent.jobRecord()));
        return agent.jobRecord();
    }

    // The service's upload is slowed by `delayMs` once; true when a request
    // has taken the fault, i.e. the service now holds it.
    static void slowTheNextUpload(int delayMs) {
        service().addFault("slow,delay=" + std::to_string(delayMs) + ",count=1," + kUploadPath);
    }
    static bool uploadHeld() {
        return job_harness::httpRequest("GET", service().base() + "_faults").body.find("slow") ==
               std::string::npos;
    }

    // The tray's retry, as the application starts it; its notices are counted.
    void startRetry() {
        retry = std::make_unique<PendingRetryNotice>([this](const std::string&, const std::string& text,
                                                            const std::string&) { notices.push_back(text); });
        ASSERT_TRUE(retry->enabled());
        retry->start();
    }

    // The ticket form opens and the update check answers, neither waiting
    // for the request the service holds.
    void expectTicketFormAndUpdateCheckAtOnce() {
        Clock::time_point start = Clock::now();
        openMenu();
        select(kSendLog);
        ASSERT_EQ(ticketForms().size(), 1u);
        EXPECT_TRUE(cameOnScreen(ticketForms()[0]));
        EXPECT_LT(since(start).count(), kAtOnce.count()) << "opening the ticket form";

        start = Clock::now();
        openMenu();
        select(kUpdate);
        EXPECT_LT(since(start).count(), kAtOnce.count()) << "the update check";
        ASSERT_EQ(modals().messageBoxes().size(), 1u);
        EXPECT_EQ(modals().messageBoxes()[0].message, "You already have the most recent agent version :)");
    }

    std::unique_ptr<SorvaneAgentTaskBarIcon> tray;
    std::unique_ptr<wxMenu> menu;
    std::unique_ptr<PendingRetryNotice> retry;
    std::vector<std::string> notices;
};

// While the service holds the retry's post for 20 s, the diver opens the menu,
// presses "Upload Dives" in the menu and in the main window, opens the ticket
// form and checks for an update: none of them waits for that post.
TEST_F(TrayStall, WindowsAnswerWhileTheRetrysRequestIsHeld) {
    signIn();
    const long number = keepOfflineUpload();
    const unsigned before = service().uploadCount();
    openWindows();
    setDialogs(main.get(), progress.get(), nullptr);
    slowTheNextUpload(20000);
    startRetry();
    ASSERT_TRUE(pumpUntil(uploadHeld, 10s)) << "the retry's post did not reach the service";
    const Clock::time_point held = Clock::now();

    Clock::time_point start = Clock::now();
    EXPECT_THAT(labels(openMenu()), Contains("Logout"));
    EXPECT_LT(since(start).count(), kAtOnce.count()) << "opening the menu";

    start = Clock::now();
    select(kUploadDives);
    EXPECT_LT(since(start).count(), kAtOnce.count()) << "the menu's Upload Dives";
    EXPECT_TRUE(cameOnScreen(main.get()));

    // Signed in, with no cable found: the button goes past the session check
    // and offers the port by hand.
    start = Clock::now();
    click(main->uploadDivesButton);
    EXPECT_LT(since(start).count(), kAtOnce.count()) << "the main window's Upload Dives";
    EXPECT_TRUE(main->_manual_port_offered);
    for (const ModalRecord& box : modals().messageBoxes()) EXPECT_NE(box.message, kNotSignedIn);
    modals().reset();

    expectTicketFormAndUpdateCheckAtOnce();
    if (HasFatalFailure()) return;

    // All of it happened while the retry was still waiting for its post.
    EXPECT_LT(since(held).count(), 15000);
    EXPECT_EQ(profile(profile_keys::numberedKey(profile_keys::kSendState, number)), profile_keys::kSending);
    EXPECT_EQ(service().uploadCount(), before);

    // The retry's post then goes through, once.
    service().releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return !notices.empty(); }, 40s));
    EXPECT_FALSE(UploadHistory::isPending(number));
    EXPECT_EQ(service().uploadCount(), before + 1);
}

// While the service holds the job's own upload, the menu, the ticket form and
// the update check answer at once: the job posts on a client of its own. The
// job then ends with its one sent record.
TEST_F(TrayStall, WindowsAnswerWhileTheJobsUploadIsHeld) {
    signIn();
    openWindows();
    setDialogs(main.get(), progress.get(), nullptr);
    const unsigned before = service().uploadCount();
    useScenario("generate 2 20\n");
    slowTheNextUpload(20000);
    SorvaneAgent& agent = SorvaneAgent::instance();
    agent.startUploadDives(kStandinComputer, kAnyPort);
    ASSERT_TRUE(pumpUntil(uploadHeld, 10s)) << "the job's post did not reach the service";
    const Clock::time_point held = Clock::now();

    Clock::time_point start = Clock::now();
    EXPECT_THAT(labels(openMenu()), Contains("Logout"));
    EXPECT_LT(since(start).count(), kAtOnce.count()) << "opening the menu";

    expectTicketFormAndUpdateCheckAtOnce();
    if (HasFatalFailure()) return;

    EXPECT_LT(since(held).count(), 15000);
    EXPECT_TRUE(agent.isUploadDivesRuning());
    EXPECT_EQ(service().uploadCount(), before);

    service().releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return !agent.isUploadDivesRuning(); }, 40s));
    EXPECT_EQ(agent.getErrors(), "");
    const long record = agent.jobRecord();
    ASSERT_EQ(record, 0);
    EXPECT_FALSE(UploadHistory::isPending(record));
    EXPECT_THAT(profile(profile_keys::numberedKey(profile_keys::kCompletionURL, record)),
                StartsWith(service().base() + "uploads/"));
    EXPECT_EQ(service().uploadCount(), before + 1);
}

// A tray send of an upload that another sender is sending (the retry in this
// process, `sorvane-cli pending send` in another) says so at once and sends
// nothing; the other send goes through, once.
TEST_F(TrayStall, ASendUnderWayIsNotWaitedFor) {
    for (const bool otherIsProgram : {false, true}) {
        SCOPED_TRACE(otherIsProgram ? "sorvane-cli" : "the retry");
        signIn();
        const long number = keepOfflineUpload();
        const unsigned before = service().uploadCount();
        slowTheNextUpload(8000);
        std::optional<job_harness::Child> program;
        if (otherIsProgram)
            program.emplace(SORVANE_CLI, std::vector<std::string>{"pending", "send", std::to_string(number)});
        else
            startRetry();
        ASSERT_TRUE(pumpUntil(uploadHeld, 10s)) << "the other send did not reach the service";

        Clock::time_point start = Clock::now();
        openMenu();
        EXPECT_LT(since(start).count(), 4000) << "opening the menu";
        const auto pending = UploadHistory::pendingRecords(1);
        ASSERT_EQ(pending.size(), 1u) << "the upload is no longer pending";
        ASSERT_EQ(pending[0].number, number) << "the menu's first pending upload";
        start = Clock::now();
        select(kPendingFirst);
        EXPECT_LT(since(start).count(), 4000) << "the tray's send";
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, kUnderWay);
        EXPECT_EQ(boxes[0].title, "Warning");
        EXPECT_EQ(service().uploadCount(), before);

        service().releaseHeld();
        if (otherIsProgram) {
            const job_harness::ProgramResult sent = program->wait();
            EXPECT_EQ(sent.status, 0) << sent.err;
            EXPECT_THAT(sent.lastLine(), StartsWith(service().base() + "uploads/"));
        } else {
            ASSERT_TRUE(pumpUntil([&] { return !notices.empty(); }, 30s));
        }
        EXPECT_FALSE(UploadHistory::isPending(number));
        EXPECT_THAT(profile(profile_keys::numberedKey(profile_keys::kCompletionURL, number)),
                    StartsWith(service().base() + "uploads/"));
        pumpFor(300ms);
        EXPECT_EQ(service().uploadCount(), before + 1);
        retry.reset();
        notices.clear();
        modals().reset();
    }
}

}  // namespace
}  // namespace windows_test
