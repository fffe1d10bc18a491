// The upload progress dialog following real jobs of the agent, started from
// the main window: the emulators and the stand-in libdivecomputer against the
// development service, which fails or goes offline on request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>

#include "agent/DiveMarkStore.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "support/TestPaths.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_windows/WindowsHarness.h"

namespace windows_test {
namespace {

using job_harness::ProgramResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace profile_keys;

const char kSentText[] =
    "Your dive computer data have been successfully sent to Sorvane.\nTo complete the process you must now "
    "click on the button below.\n";
const char kOfflineText[] =
    "Sorvane could not be reached.\nYour dives are kept under \"Pending uploads\" in the tray menu,\nand "
    "they are sent by themselves as soon as Sorvane answers.\n";
const char kDownloading[] = "Downloading dives\u2026";
const char kUploading[] = "Uploading to Sorvane\u2026";
const char kComputerUpload[] = "path=/api/computerupload.json";

// The time of a record: now, local time.
std::string stampOfNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M", &local);
    return text;
}

unsigned maresUploads() {
    unsigned n = 0;
    const auto state = service().state();
    for (const auto& upload : state["uploads"].GetArray())
        n += std::string(upload["computer_model"].GetString()) == "MARES EMU";
    return n;
}

ProgramResult cli(const std::vector<std::string>& args) {
    // The same profile, settings and library as this program's windows.
    return job_harness::runProgram(SORVANE_CLI, args);
}

class ProgressDialog : public WindowsTest {
protected:
    // Signs in and starts the job from the main window, on the first port,
    // as a diver who ticked "Always select port manually". With `serviceDown`
    // the service goes offline just before the click: signing in needs it.
    void startJob(const std::string& make, const std::string& model, bool serviceDown = false) {
        sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
        signIn();
        ProfileStore::current().write(kSelectPortManual, "1");
        ProfileStore::current().write(kDiveComputerMake, make);
        ProfileStore::current().write(kDiveComputerModel, model);
        openWindows();
        ASSERT_EQ(utf8(main->selectModelChoice->GetStringSelection()), model);
        uploadsBefore = service().uploadCount();
        if (serviceDown) offline = std::make_unique<job_harness::ServiceOffline>(service());
        click(main->uploadDivesButton);
        ASSERT_THAT(modals().records(), IsEmpty());
        ASSERT_TRUE(progress->_monitoring);
    }

    std::string status() const { return utf8(progress->statusText->GetLabel()); }
    std::string percent() const { return utf8(progress->percentText->GetLabel()); }

    // The main window is in front again and signing in is allowed.
    // Runs the event loop until the main window is on the display.
    void expectScreenGivenBack() {
        EXPECT_EQ(currentDialog, main.get());
        EXPECT_TRUE(isLoginEnable);
        EXPECT_FALSE(progress->_monitoring);
        EXPECT_FALSE(onScreen(progress.get()));
        EXPECT_TRUE(cameOnScreen(main.get()));
    }

    void expectFinishedState(const char* text, const char* button) {
        EXPECT_EQ(status(), text);
        EXPECT_TRUE(progress->doneButton->IsShown());
        EXPECT_EQ(utf8(progress->doneButton->GetLabel()), button);
        EXPECT_FALSE(progress->actionButton->IsShown());
        EXPECT_FALSE(progress->progressGauge->IsShown());
        EXPECT_FALSE(progress->percentText->IsShown());
        EXPECT_FALSE(isLoginEnable);  // until the button hands back
        EXPECT_TRUE(cameOnScreen(progress.get()));
    }

    unsigned uploadsBefore = 0;
    // Back online when the test ends, for the tests after it.
    std::unique_ptr<job_harness::ServiceOffline> offline;
};

TEST_F(ProgressDialog, IdleDialogChangesNothing) {
    openWindows();
    EXPECT_EQ(progress->GetTitle(), "Upload Dives");
    EXPECT_EQ(progress->setMainFrame(main.get()), progress.get());
    pumpFor(350ms);  // a few ticks of the poll
    EXPECT_EQ(status(), "Status:");
    EXPECT_EQ(percent(), "100%");
    EXPECT_EQ(progress->progressGauge->GetValue(), 0);
    EXPECT_EQ(progress->progressGauge->GetRange(), 100);
    EXPECT_FALSE(progress->_monitoring);
    EXPECT_FALSE(progress->_timer->IsRunning());  // an agent at rest is not woken ten times a second
}

TEST_F(ProgressDialog, ShowsTheDriversProgress) {
    useScenario("event progress 45 100\nwait_cancel\n");
    startJob("Suunto", "Vyper");
    EXPECT_EQ(status(), kDownloading);
    ASSERT_TRUE(pumpUntil([&] { return percent() == "45 %"; }, 8s)) << percent();
    EXPECT_EQ(progress->progressGauge->GetValue(), 45);
    EXPECT_EQ(progress->progressGauge->GetRange(), 100);
    EXPECT_EQ(status(), kDownloading);
    EXPECT_TRUE(progress->actionButton->IsShown());
    EXPECT_FALSE(progress->doneButton->IsShown());
    EXPECT_TRUE(progress->_timer->IsRunning());
    click(progress->actionButton);
    EXPECT_TRUE(pumpUntil([&] { return !progress->_timer->IsRunning(); }, 8s));
}

TEST_F(ProgressDialog, CancelStopsALibraryDownloadAndRecordsNothing) {
    useScenario("event progress 45 100\nwait_cancel\ndive 01 01\nsample time 0\n");
    startJob("Suunto", "Vyper");
    ASSERT_TRUE(pumpUntil([&] { return percent() == "45 %"; }, 8s));
    click(progress->actionButton);
    // The stand-in waits ten seconds for a cancellation before it gives up.
    EXPECT_TRUE(pumpUntil([] { return !SorvaneAgent::instance().isUploadDivesRuning(); }, 8s));
    pumpFor(300ms);
    expectScreenGivenBack();
    pumpFor(300ms);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_EQ(profile(kMaximumNumber), "");
    EXPECT_EQ(service().uploadCount(), uploadsBefore);
}

TEST_F(ProgressDialog, ErrorsAreShownLoggedAndTheMainWindowComesBack) {
    useScenario("dive 01 01\nsample time 0\nfail -6\n");
    startJob("Suunto", "Vyper");
    ASSERT_TRUE(waitForTheJobToEnd());
    const std::string errors = SorvaneAgent::instance().getErrors();
    EXPECT_THAT(errors, HasSubstr("Input/output error"));
    const std::string text = "There was errors while uploading dives: " + errors;
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, text);
    bool logged = false;
    for (const std::string& line : Logger::lines()) logged = logged || line == text;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(progress->doneButton->IsShown());
    expectScreenGivenBack();
    EXPECT_EQ(profile(kMaximumNumber), "");
    EXPECT_EQ(service().uploadCount(), uploadsBefore);

    // The dialog came and went before the display had put it up; the next
    // job still brings it onto the screen, and the main window goes.
    useScenario("wait_cancel\n");
    click(main->uploadDivesButton);
    EXPECT_TRUE(pumpUntil([&] { return onScreen(progress.get()) && !onScreen(main.get()); }, 5s));
}

TEST_F(ProgressDialog, UploadPhaseIsShownWhileTheServiceWorks) {
    service().addFault(std::string("slow,delay=2500,count=1,") + kComputerUpload);
    startJob("Mares", "M2 Emulator");
    ASSERT_TRUE(pumpUntil([&] { return status() == kUploading; }, 20s)) << status();
    EXPECT_TRUE(SorvaneAgent::instance().isUploadDivesRuning());
    EXPECT_TRUE(progress->actionButton->IsShown());
    ASSERT_TRUE(waitForTheJobToEnd());
    expectFinishedState(kSentText, "Finalize on Sorvane");
}

// The gauge follows the download by the library's progress events, then the
// upload by the bytes sent, each phase with its own label. The stand-in's
// download stops at 45 %; the service holds its answer, so the upload's
// bytes are all out while the dialog still shows the upload.
TEST_F(ProgressDialog, GaugeFollowsTheDownloadThenTheBytesSent) {
    useScenario(std::string("event progress 45 100\n") + kThreeDives);
    service().addFault(std::string("slow,delay=2500,count=1,") + kComputerUpload);
    startJob("Suunto", "Vyper");
    std::vector<std::string> seen;
    const auto look = [&] {
        const std::string now = status() + " " + percent();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            look();
            return status() == kUploading && percent() == "100 %";
        },
        20s))
        << ::testing::PrintToString(seen);
    EXPECT_EQ(progress->progressGauge->GetValue(), 100);
    EXPECT_TRUE(SorvaneAgent::instance().isUploadDivesRuning()) << "the service still holds its answer";
    // Nothing but the two phases' labels, and no value of the upload under the download's label.
    for (const std::string& s : seen) {
        EXPECT_TRUE(s.rfind(kDownloading, 0) == 0 || s.rfind(kUploading, 0) == 0) << s;
        if (s.rfind(kDownloading, 0) == 0) {
            EXPECT_TRUE(s == std::string(kDownloading) + " 0 %" || s == std::string(kDownloading) + " 45 %")
                << s;
        }
    }
    ASSERT_TRUE(waitForTheJobToEnd());
    expectFinishedState(kSentText, "Finalize on Sorvane");
}

// However a job's ending is closed (its button, the close box), the main
// window is the current one again, in its normal state, and signing in and
// out is allowed; the tray's "Upload Dives" then brings the main window, not
// the old ending.
TEST_F(ProgressDialog, AClosedEndingLeavesTheMainWindowCurrent) {
    useScenario(kThreeDives);
    startJob("Suunto", "Vyper");
    ASSERT_TRUE(waitForTheJobToEnd());
    expectFinishedState(kSentText, "Finalize on Sorvane");
    main->Iconize(true);  // put away as a desktop without a tray does
    EXPECT_TRUE(progress->Close());
    pumpFor(100ms);
    expectScreenGivenBack();
    EXPECT_FALSE(main->IsIconized());
    EXPECT_THAT(openedInBrowser(), IsEmpty());
    // As the tray's "Upload Dives", a click on its icon or a second start do.
    setCurrentDialog(currentDialog, true);
    pumpFor(200ms);
    EXPECT_EQ(currentDialog, main.get());
    EXPECT_FALSE(onScreen(progress.get()));

    // While a job runs, the close box only puts the dialog away: the job goes on.
    useScenario("wait_cancel\n");
    click(main->uploadDivesButton);
    ASSERT_TRUE(progress->_monitoring);
    EXPECT_TRUE(progress->Close());
    pumpFor(100ms);
    EXPECT_TRUE(SorvaneAgent::instance().isUploadDivesRuning());
    EXPECT_EQ(currentDialog, progress.get());
    EXPECT_FALSE(isLoginEnable);
    setCurrentDialog(currentDialog, true);
    EXPECT_TRUE(cameOnScreen(progress.get()));
    click(progress->actionButton);
    EXPECT_TRUE(pumpUntil([&] { return !progress->_timer->IsRunning(); }, 8s));
}

// A sent job is recorded as it ends, in the next record, which sorvane-cli
// lists too; the done button opens the completion page.
TEST_F(ProgressDialog, SentJobOpensTheCompletionPageAndRecordsIt) {
    ProfileStore::current().write(kMaximumNumber, "6");
    const std::string before = stampOfNow();
    startJob("Mares", "M2 Emulator");
    ASSERT_TRUE(waitForTheJobToEnd());
    expectFinishedState(kSentText, "Finalize on Sorvane");
    const std::string link = SorvaneAgent::instance().completionURL();
    ASSERT_THAT(link, StartsWith(service().base() + "uploads/"));
    EXPECT_EQ(service().uploadCount(), uploadsBefore + 1);
    EXPECT_EQ(profile("completionURL7"), link) << "recorded before any button";

    click(progress->doneButton);
    const std::string after = stampOfNow();
    expectScreenGivenBack();
    EXPECT_EQ(profile(kMaximumNumber), "7");
    EXPECT_EQ(profile("completionURL7"), link);
    EXPECT_EQ(profile("isPending7"), "false");
    EXPECT_TRUE(profile("currentDateTime7") == before || profile("currentDateTime7") == after)
        << profile("currentDateTime7") << " is not " << before;
    EXPECT_EQ(profile(kCheckLastUpload), "yes");
    EXPECT_EQ(profile(kCheckPendingUpload), "");
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s));
    EXPECT_THAT(openedInBrowser(), ::testing::ElementsAre(link));

    const ProgramResult listed = cli({"pending"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("7\t" + profile("currentDateTime7") + "\tsent\t" + link + "\n"));
}

// Without the service the job is kept: the done button files it as pending,
// linked to its own offline slot, and sorvane-cli sends exactly that upload.
TEST_F(ProgressDialog, OfflineJobIsRecordedAsPendingAndSentLater) {
    startJob("Mares", "M2 Emulator", true);
    ASSERT_TRUE(waitForTheJobToEnd());
    EXPECT_EQ(SorvaneAgent::instance().getErrors(), "");
    expectFinishedState(kOfflineText, "Finalize on Pending uploads");
    const long slot = SorvaneAgent::instance().offlineSlot();
    ASSERT_GE(slot, 0);
    // Recorded by the job as it ended, before any button.
    EXPECT_EQ(profile("isPending0"), "true");

    click(progress->doneButton);
    expectScreenGivenBack();
    EXPECT_EQ(profile(kMaximumNumber), "0");
    EXPECT_EQ(profile("completionURL0"), "");
    EXPECT_EQ(profile("isPending0"), "true");
    EXPECT_EQ(profile("offlineSlot0"), std::to_string(slot));
    EXPECT_EQ(profile(kCheckPendingUpload), "yes");
    EXPECT_EQ(profile(kCheckLastUpload), "");
    pumpFor(500ms);
    EXPECT_THAT(openedInBrowser(), IsEmpty());

    if (offline) offline->comeBack();
    const unsigned maresBefore = maresUploads();
    const ProgramResult listed = cli({"pending"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "0\t" + profile("currentDateTime0") + "\tpending\t\n");
    const ProgramResult sent = cli({"pending", "send", "0"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service().uploadCount(), uploadsBefore + 1);
    EXPECT_EQ(maresUploads(), maresBefore + 1);
}

// However the diver leaves a finished job (its button, the close box, a new
// job straight away), it has exactly one record, with its own slot, listed by
// sorvane-cli like any other.
TEST_F(ProgressDialog, EveryWayOutOfAKeptJobLeavesExactlyOneRecord) {
    const struct {
        const char* way;
        std::function<void()> leave;
    } ways[] = {
        {"done button", [this] { click(progress->doneButton); }},
        {"close box", [this] { progress->Close(); }},
        {"a new job",
         [this] {
             useScenario("wait_cancel\n");
             SorvaneAgent::instance().startUploadDives("LDC Suunto Vyper", portName("ttyUSB0"));
             SorvaneAgent::instance().cancelUploadDives();
         }},
    };
    startJob("Mares", "M2 Emulator", true);
    for (std::size_t i = 0; i < std::size(ways); ++i) {
        SCOPED_TRACE(ways[i].way);
        if (i > 0) {
            setCurrentDialog(progress.get(), true);
            main->Hide();
            progress->enableMonitoring();
            SorvaneAgent::instance().startUploadDives("MARES EMU", "");
        }
        ASSERT_TRUE(waitForTheJobToEnd());
        const long record = SorvaneAgent::instance().jobRecord();
        ASSERT_EQ(record, static_cast<long>(i));
        ways[i].leave();
        pumpFor(300ms);
        EXPECT_EQ(profile(kMaximumNumber), std::to_string(i));
        EXPECT_EQ(profile(numberedKey(kOfflineSlot, record)), std::to_string(i));
        EXPECT_THAT(profile(numberedKey(kXmlFormSend, static_cast<long>(i))), HasSubstr("<DIVE>"));
        const ProgramResult listed = cli({"pending"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(job_harness::countOf(listed.out, "\tpending\t"), static_cast<int>(i) + 1) << listed.out;
    }
}

// A job that goes on from the newest dive finds nothing new: the dialog says
// so, sends and records nothing, and its button only hands the screen back.
TEST_F(ProgressDialog, NothingNewIsSaidAndNothingSentOrRecorded) {
    signIn();
    ASSERT_TRUE(dive_marks::store("MARES EMU", "", DiveMark{"2010-06-29 14:14:00", ""}));
    openWindows();
    const unsigned before = service().uploadCount();
    // As "Upload Dives" starts it, with the setting on for this one job.
    SorvaneAgent::instance().startUploadDives("MARES EMU", "", true);
    setCurrentDialog(progress.get(), true);
    progress->enableMonitoring();
    main->Hide();
    setIsLoginEnable(false);
    ASSERT_TRUE(waitForTheJobToEnd());
    expectFinishedState("No new dives since 2010-06-29 14:14", "Close");
    EXPECT_EQ(service().uploadCount(), before);

    click(progress->doneButton);
    expectScreenGivenBack();
    EXPECT_EQ(profile(kMaximumNumber), "");
    EXPECT_EQ(profile(kCheckLastUpload), "");
    EXPECT_EQ(profile(kCheckPendingUpload), "");
    pumpFor(300ms);
    EXPECT_THAT(openedInBrowser(), IsEmpty());
    EXPECT_THAT(modals().records(), IsEmpty());
}

// The agent's own drivers cannot be stopped: after Cancel the dialog says it
// is cancelling and keeps answering, then shows the job's ending like any
// other (the job has recorded it), with its button.
TEST_F(ProgressDialog, CancelThatCannotStopTheJobShowsItsEnding) {
    startJob("Suunto", "Emulator");
    click(progress->actionButton);
    EXPECT_EQ(status(), "Cancelling\u2026");
    EXPECT_FALSE(progress->actionButton->IsEnabled());
    // The window thread is free: the loop runs while the job goes on.
    int ticks = 0;
    ASSERT_TRUE(pumpUntil([&] { return ++ticks, !SorvaneAgent::instance().isUploadDivesRuning(); }, 30s));
    EXPECT_GT(ticks, 5);
    ASSERT_TRUE(pumpUntil([&] { return progress->doneButton->IsShown(); }, 5s));
    expectFinishedState(kSentText, "Finalize on Sorvane");
    const std::string link = SorvaneAgent::instance().completionURL();
    ASSERT_THAT(link, StartsWith(service().base() + "uploads/"));
    EXPECT_EQ(profile(kMaximumNumber), "0");
    EXPECT_EQ(profile("isPending0"), "false");
    EXPECT_EQ(profile("completionURL0"), link);
    EXPECT_THAT(modals().records(), IsEmpty());
    click(progress->doneButton);
    expectScreenGivenBack();
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s));
    EXPECT_THAT(openedInBrowser(), ::testing::ElementsAre(link));
    EXPECT_TRUE(progress->actionButton->IsEnabled());
}

}  // namespace
}  // namespace windows_test
