// The tray icon's menu, built from profile fixtures, and its handlers against
// the development service, the stand-in library's jobs and the stand-in browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/menu.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>

#include "agent/ProfileStore.h"
#include "ui_tray/TrayFixture.h"

namespace windows_test {
namespace {

using job_harness::countOf;
using job_harness::DevService;
using job_harness::ProgramResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace profile_keys;

// No records exist and nobody is signed in, so the pending item (10003) is left out entirely, the
// last-uploads title stays but is disabled, and the login item reads Login.
TEST_F(TrayMenu, WithoutRecordsTheMenuHasItsSevenItems) {
    EXPECT_THAT(describe(openMenu()),
                ElementsAre("10002 Upload Dives", "10004 Last uploads: none yet (disabled)", "10005 Login",
                            "10006 About", "10007 Send Log", "10008 Check for update", "10009 Exit"));
}

TEST_F(TrayMenu, PendingUploadsListsTheFiveNewest) {
    // There are eight pending records, 0 to 7. date(n) gives each a distinct label; for example,
    // date(7) is "2014/10/08 - 10:07".
    for (long n = 0; n < 8; ++n) writeRecord(n, true);
    // The pending submenu appears only while this flag says yes. The FlagNoHidesTheSubmenu case
    // shows "no" hiding it even with pending records.
    ProfileStore::current().write(kCheckPendingUpload, kYes);
    EXPECT_THAT(describe(openMenu()),
                ElementsAre("10002 Upload Dives", "10003 Pending uploads >",
                            "10004 Last uploads: none yet (disabled)", "10005 Login", "10006 About",
                            "10007 Send Log", "10008 Check for update", "10009 Exit"));
    // Asserted first because describe would dereference a null submenu.
    ASSERT_NE(submenu(kPendingUploads), nullptr);
    // Newest first and capped at five: records 7 to 3 take ids 10 to 14, counting up from
    // kPendingFirst, and records 2 to 0 are not shown.
    EXPECT_THAT(
        describe(submenu(kPendingUploads)),
        ElementsAre("10 " + date(7), "11 " + date(6), "12 " + date(5), "13 " + date(4), "14 " + date(3)));
    // The tray keeps position-to-record order, so id 10 + i sends m_pendingIndexes[i].
    EXPECT_THAT(tray->m_pendingIndexes, ElementsAre(7, 6, 5, 4, 3));
}

// Runs the same TrayMenu setup once per entry of kPendingCases.
class PendingSubmenu : public TrayMenu, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingSubmenu, ListsWhatTheProfileSays) {
    // Keys are written as raw strings such as "isPending0", so each case controls the exact words
    // stored, including "TRUE", "" and "many".
    for (const auto& [key, value] : GetParam().profile) ProfileStore::current().write(key, value);
    openMenu();
    // submenu returns null both for a missing item and a plain one; either is reported as "no
    // submenu".
    wxMenu* pending = submenu(kPendingUploads);
    const std::vector<std::string> shown =
        pending ? describe(pending) : std::vector<std::string>{"no submenu"};
    EXPECT_EQ(shown, GetParam().expected);
}

// Each case is named by its name field, so a failure points at the profile fixture that broke.
INSTANTIATE_TEST_SUITE_P(Profiles, PendingSubmenu, ::testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayMenu, ALastUploadOpensItsAddressInTheBrowser) {
    // Record 5 is pending with no address; every other record is finished and has its own address
    // u0 to u6.
    for (long n = 0; n < 7; ++n)
        writeRecord(n, n == 5, n == 5 ? "" : service().base() + "uploads/u" + std::to_string(n));
    // Without this flag the last-uploads title has no submenu.
    ProfileStore::current().write(kCheckLastUpload, kYes);
    openMenu();
    ASSERT_NE(submenu(kLastUploads), nullptr);
    // Pending record 5 is skipped and only five fit, so the list is 6, 4, 3, 2, 1 with ids 1 to 5
    // from kLastFirst; record 0 falls off.
    EXPECT_THAT(describe(submenu(kLastUploads)),
                ElementsAre("1 " + date(6), "2 " + date(4), "3 " + date(3), "4 " + date(2), "5 " + date(1)));
    EXPECT_THAT(tray->m_lastIndexes, ElementsAre(6, 4, 3, 2, 1));

    // kLastFirst + 2 is the third item, m_lastIndexes[2] = 3, so u3 must open.
    select(kLastFirst + 2);
    // The browser is reached asynchronously, so events are pumped until something arrives.
    ASSERT_TRUE(pumpUntil([] { return !openedInBrowser().empty(); }, 10s));
    EXPECT_THAT(openedInBrowser(), ElementsAre(service().base() + "uploads/u3"));
}

// Addresses come from the service: only web pages reach the browser.
TEST_F(TrayMenu, ALastUploadThatIsNoWebAddressIsRefused) {
    // The cases show the scheme is matched without regard to case ("HTTPS" opens), while "http:"
    // without "//" and other schemes are refused.
    const struct {
        std::string address;
        bool opened;
    } cases[] = {
        {"file:///etc/passwd", false},
        {"smb://host/share", false},
        {"javascript:alert(1)", false},
        {"http:no-slashes", false},
        {"HTTPS://sorvane.test/uploads/u9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Cleared per case so the single-box check sees only this address's box.
        modals().reset();
        // Record 0 is rewritten each round, so the menu always offers only the current address.
        writeRecord(0, false, c.address);
        ProfileStore::current().write(kCheckLastUpload, kYes);
        // The browser list accumulates across cases; only growth past this count counts as an
        // open.
        const std::size_t before = openedInBrowser().size();
        openMenu();
        select(kLastFirst);
        if (c.opened) {
            ASSERT_TRUE(pumpUntil([&] { return openedInBrowser().size() > before; }, 10s));
            EXPECT_EQ(openedInBrowser().back(), c.address);
            EXPECT_THAT(modals().records(), IsEmpty());
        } else {
            // A refused address gives no event to wait for, so a fixed pump leaves time for any
            // wrongful open to show before the count is checked.
            pumpFor(300ms);
            EXPECT_EQ(openedInBrowser().size(), before);
            const auto boxes = modals().messageBoxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].message,
                      "Unexpected error:\nThis address is not a web page and was not opened: " + c.address);
        }
    }
}

TEST_F(TrayMenu, LogoutWhenSignedInAndOffDuringAJob) {
    // Once signed in, the same id 10005 is labelled Logout.
    signIn();
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Logout"));
    // The global flag turns the item off without changing its label.
    isLoginEnable = false;
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Logout (disabled)"));
    // Signed out by another agent process during the job: the item says so, still off.
    const job_harness::ProgramResult out = cli({"logout"});
    ASSERT_EQ(out.status, 0) << out.err;
    // The label follows the profile read at each opening, while the enabled state still follows
    // isLoginEnable.
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Login (disabled)"));
    isLoginEnable = true;
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Login"));
}

// The menu opens at once while the job's upload holds the client, and leaves
// the job's session alone.
TEST_F(TrayMenu, MenuDuringAnUploadNeitherWaitsNorDisturbsIt) {
    signIn();
    // The service holds each computer upload for 3000 ms, longer than the 1500 ms the menu is
    // allowed below.
    service().addFault(std::string("slow,delay=3000,") + kComputerUpload);
    useScenario("generate 2 20\n");
    SorvaneAgent& agent = SorvaneAgent::instance();
    const unsigned before = service().uploadCount();
    agent.startUploadDives(kStandinComputer, kAnyPort);
    // Mirrors the job being under way, so the expected item is "Logout (disabled)".
    isLoginEnable = false;
    ASSERT_TRUE(pumpUntil([&] { return agent.isDivesXmlReady(); }, 20s));
    // Gives the delayed upload request time to be in flight before the menu is built.
    pumpFor(300ms);  // the upload is under way
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Logout (disabled)"));
    // Opening the menu in under 1500 ms while the service is still holding the upload shows it
    // does not wait on the job's request.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count(),
              1500);
    ASSERT_TRUE(pumpUntil([&] { return !agent.isUploadDivesRuning(); }, 20s));
    EXPECT_EQ(agent.getErrors(), "");
    EXPECT_THAT(agent.completionURL(), StartsWith(service().base() + "uploads/"));
    // Exactly one more upload, with no error and a real completion address, shows building the
    // menu neither duplicated nor broke the job's send.
    EXPECT_EQ(service().uploadCount(), before + 1);
}

TEST_F(TrayMenu, LogoutSignsOutAndShowsTheLoginPanel) {
    signIn();
    openWindows();
    // The tray acts on the dialogs registered here; TearDown clears them again.
    setDialogs(main.get(), progress.get(), nullptr);
    ASSERT_TRUE(main->uploadDivesPanel->IsShown());
    openMenu();
    select(kLogout);
    // After logout the stored sign-in cannot be restored.
    EXPECT_FALSE(SorvaneAgent::instance().restore_login());
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_FALSE(main->uploadDivesPanel->IsShown());
    EXPECT_THAT(describe(openMenu()), ::testing::Contains("10005 Login"));
}

TEST_F(TrayMenu, LoginBringsTheCurrentDialogForward) {
    openWindows();
    setDialogs(main.get(), progress.get(), nullptr);
    setCurrentDialog(main.get(), false);
    openMenu();
    // Nobody is signed in, so id kLogout is the Login item; choosing it shows the current dialog.
    select(kLogout);
    EXPECT_TRUE(main->IsShown());
    EXPECT_TRUE(cameOnScreen(main.get()));
}

// A single press of the left button brings the current dialog forward: the
// main window, or the progress dialog while a job is followed.
TEST_F(TrayMenu, LeftClickShowsTheCurrentDialog) {
    openWindows();
    // The progress dialog is tried first, then the main window, each time with both hidden so only
    // the current one may come up.
    for (wxDialog* dialog : {static_cast<wxDialog*>(progress.get()), static_cast<wxDialog*>(main.get())}) {
        main->Hide();
        progress->Hide();
        setCurrentDialog(dialog, false);
        wxTaskBarIconEvent press(wxEVT_TASKBAR_LEFT_DOWN, tray.get());
        tray->ProcessEvent(press);
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_TRUE(cameOnScreen(dialog));
        // The dialog that is not current must stay hidden.
        EXPECT_FALSE((dialog == main.get() ? static_cast<wxDialog*>(progress.get()) : main.get())->IsShown());
    }
}

TEST_F(TrayMenu, UploadDivesShowsTheCurrentDialogAndAboutTheAboutBox) {
    openWindows();
    auto about = std::make_unique<AboutDilog>();
    setDialogs(main.get(), progress.get(), about.get());
    setCurrentDialog(main.get(), false);
    openMenu();
    // Upload Dives shows the current dialog only; the about box stays hidden until its own item is
    // chosen.
    select(kUploadDives);
    EXPECT_TRUE(main->IsShown());
    EXPECT_FALSE(about->IsShown());
    openMenu();
    select(kAbout);
    EXPECT_TRUE(about->IsShown());
    EXPECT_TRUE(cameOnScreen(about.get()));
    // The about box is shown as a window, not as a modal box.
    EXPECT_THAT(modals().records(), IsEmpty());
}

TEST_F(TrayMenu, ExitEndsTheProgramAndTheTitlesDoNothing) {
    openMenu();
    // The submenu titles have ids of their own but no action.
    select(kPendingUploads);
    select(kLastUploads);
    // Positions the last menu did not have.
    select(kPendingFirst);
    // This menu had no pending or last entries, so these positions map to no record and must do
    // nothing, not fail with an error box.
    select(kLastFirst + 4);
    EXPECT_EQ(tray->exits, 0);
    EXPECT_THAT(modals().records(), IsEmpty());
    // TrayProbe's endProgram only counts, so exiting leaves the test process running.
    select(kExit);
    EXPECT_EQ(tray->exits, 1);
}

// "Send Log" opens a new ticket form without waiting and prints the whole log.
TEST_F(TrayMenu, SendLogOpensATicketFormAndPrintsTheLog) {
    // A known line ensures the log is not empty when compared with what is printed.
    Logger::append("a line the support team needs");
    for (int round = 1; round <= 2; ++round) {
        openMenu();
        ::testing::internal::CaptureStdout();
        select(kSendLog);
        // The whole log followed by one newline must reach stdout.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, Logger::toString() + "\n");
        std::vector<LogDialog*> forms;
        // Windows that are being deleted can remain in wxTopLevelWindows until idle, so they are
        // excluded from the count.
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* form = dynamic_cast<LogDialog*>(window); form && !form->IsBeingDeleted())
                forms.push_back(form);
        // The first round expects one form and the second two, so an earlier form is never reused.
        ASSERT_EQ(forms.size(), static_cast<std::size_t>(round)) << "one new form per choice";
        EXPECT_TRUE(forms.back()->IsShown());
        EXPECT_FALSE(forms.back()->IsModal());
        EXPECT_TRUE(cameOnScreen(forms.back()));
    }
    EXPECT_THAT(modals().records(), IsEmpty());
    // Forms are destroyed here and pumped briefly so their deletion runs before TearDown.
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<LogDialog*>(window)) window->Destroy();
    pumpFor(20ms);
}

TEST_F(TrayMenu, CheckForUpdateAsksTheService) {
    openMenu();
    select(kUpdate);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The development service reports no newer version, so a single informational box appears with
    // the title Update.
    EXPECT_EQ(boxes[0].message, "You already have the most recent agent version :)");
    EXPECT_EQ(boxes[0].title, "Update");
}

// ---- sending pending uploads ----

TEST_F(TrayMenu, SendingTheOnlyPendingUploadMarksItSent) {
    signIn();
    // The upload is kept while the service is down, so it becomes a pending record with an offline
    // slot.
    const long record = keepOfflineUpload(3);
    // Set so the last-uploads submenu appears once the send has finished.
    ProfileStore::current().write(kCheckLastUpload, kYes);  // an earlier upload was finished
    const unsigned before = service().uploadCount();
    openMenu();
    // The only pending item is labelled with the date the job stored for its record.
    ASSERT_THAT(describe(submenu(kPendingUploads)),
                ElementsAre("10 " + profile(numberedKey(kCurrentDateTime, record))));

    select(kPendingFirst);
    EXPECT_THAT(modals().records(), IsEmpty());
    ASSERT_EQ(service().uploadCount(), before + 1);
    // Three dives confirm the document was read back from this record's offline slot.
    EXPECT_EQ(divesOfTheNewestUpload(), 3);
    const std::string link = profile(numberedKey(kCompletionURL, record));
    EXPECT_THAT(link, StartsWith(service().base() + "uploads/"));
    EXPECT_EQ(profile(numberedKey(kIsPending, record)), kFalse);
    // No pending record remains, so the flag drops to no.
    EXPECT_EQ(profile(kCheckPendingUpload), kNo);
    pumpFor(300ms);
    // Sending from the pending menu stores the address but does not open the browser.
    EXPECT_THAT(openedInBrowser(), IsEmpty());

    openMenu();
    // The pending title is gone entirely, not left as an empty submenu.
    EXPECT_EQ(submenu(kPendingUploads), nullptr);
    EXPECT_EQ(menu->FindChildItem(kPendingUploads), nullptr);
    ASSERT_NE(submenu(kLastUploads), nullptr);
    EXPECT_THAT(tray->m_lastURLs, ElementsAre(link));
}

// Each item sends the upload kept for its own record.
TEST_F(TrayMenu, SendingOneOfTwoSendsItsOwnUploadAndKeepsTheFlag) {
    signIn();
    const long older = keepOfflineUpload(2);
    const long newer = keepOfflineUpload(3);
    const unsigned before = service().uploadCount();
    openMenu();
    // Newest first: the newer record holds position 0 and the older one position 1.
    ASSERT_THAT(tray->m_pendingIndexes, ElementsAre(newer, older));

    // Position 1 sends the older record, which is why two dives arrive and not three.
    select(kPendingFirst + 1);
    EXPECT_THAT(modals().records(), IsEmpty());
    ASSERT_EQ(service().uploadCount(), before + 1);
    EXPECT_EQ(divesOfTheNewestUpload(), 2);
    EXPECT_EQ(profile(numberedKey(kIsPending, older)), kFalse);
    EXPECT_EQ(profile(numberedKey(kIsPending, newer)), kTrue);
    // The newer record is still pending, so the flag stays yes.
    EXPECT_EQ(profile(kCheckPendingUpload), kYes);

    openMenu();
    ASSERT_THAT(tray->m_pendingIndexes, ElementsAre(newer));
    select(kPendingFirst);
    ASSERT_EQ(service().uploadCount(), before + 2);
    EXPECT_EQ(divesOfTheNewestUpload(), 3);
    EXPECT_EQ(profile(kCheckPendingUpload), kNo);
}

// An upload whose send got no answer may be on the service already: the tray
// asks before it sends it again, and sends nothing unless the diver says yes.
TEST_F(TrayMenu, PossiblyReceivedUploadIsSentAgainOnlyWhenTheDiverSaysSo) {
    signIn();
    const long record = keepOfflineUpload(3);
    // The service drops the first computer upload unanswered, leaving the tray unable to tell
    // whether it arrived.
    service().addFault(std::string("drop,") + kComputerUpload + ",count=1");
    openMenu();
    select(kPendingFirst);
    auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message,
              "Sorvane did not answer: it may have received this upload. It stays in the pending menu; check "
              "your uploads on Sorvane before you send it again.");
    // The record stays pending but is marked possibly received, which triggers the question below.
    ASSERT_TRUE(UploadHistory::isPossiblyReceived(record));
    const unsigned before = service().uploadCount();

    // No comes first: a yes sends the record and clears it, and then there would be nothing left
    // to refuse.
    for (const int answer : {wxID_NO, wxID_YES}) {
        modals().reset();
        modals().answerMessagesWith(answer);
        openMenu();
        ASSERT_THAT(tray->m_pendingIndexes, ElementsAre(record));
        select(kPendingFirst);
        boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << answer;
        EXPECT_EQ(boxes[0].message,
                  "A send of this upload got no answer: Sorvane may have received it already.\nCheck your "
                  "uploads on Sorvane. Send it again?");
        // Yes/No buttons with No as the default, so pressing Enter does not resend.
        EXPECT_EQ(boxes[0].style & (wxYES_NO | wxNO_DEFAULT), wxYES_NO | wxNO_DEFAULT);
        EXPECT_EQ(service().uploadCount(), answer == wxID_YES ? before + 1 : before) << answer;
        EXPECT_EQ(UploadHistory::isPending(record), answer == wxID_NO) << answer;
    }
}

// An upload an older version kept without its record is listed, and sent, as
// sorvane-cli lists and sends it.
TEST_F(TrayMenu, UploadKeptWithoutRecordIsListedAndSent) {
    signIn();
    const long record = keepOfflineUpload(2);
    // Only the record's keys are removed; the dive document stays in its slot for the tray to
    // find.
    for (const char* base : {kIsPending, kOfflineSlot, kCompletionURL, kCurrentDateTime})
        ProfileStore::current().edit(
            [&](ProfileStore::Edit& edit) { edit.remove(numberedKey(base, record)); });
    const unsigned before = service().uploadCount();
    openMenu();
    ASSERT_EQ(tray->m_pendingIndexes.size(), 1u);
    const long recovered = tray->m_pendingIndexes[0];
    // The orphaned upload gets a new record number flagged as recovered, not its old number.
    EXPECT_NE(recovered, record);
    EXPECT_EQ(profile(numberedKey(kRecovered, recovered)), kTrue);
    select(kPendingFirst);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_EQ(service().uploadCount(), before + 1);
    EXPECT_EQ(divesOfTheNewestUpload(), 2);
    EXPECT_FALSE(UploadHistory::isPending(recovered));
}

TEST_F(TrayMenu, OfflineSendWarnsAndKeepsThePendingUpload) {
    signIn();
    const long record = keepOfflineUpload(3);
    const unsigned before = service().uploadCount();
    openMenu();
    // The service goes down after the menu was built and while the choice is handled.
    job_harness::ServiceOffline offline(service());
    select(kPendingFirst);
    offline.comeBack();

    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, kOfflineWarning);
    EXPECT_EQ(boxes[0].title, "Warning");
    // An offline warning is a plain OK box, and nothing is sent.
    EXPECT_EQ(boxes[0].style & (wxOK | wxCENTRE), wxOK | wxCENTRE);
    EXPECT_EQ(service().uploadCount(), before);
    EXPECT_EQ(profile(numberedKey(kIsPending, record)), kTrue);
    // No address is stored, the record stays pending and the flag stays yes, so the next menu
    // lists it again.
    EXPECT_EQ(profile(numberedKey(kCompletionURL, record)), "");
    EXPECT_EQ(profile(kCheckPendingUpload), kYes);
    openMenu();
    EXPECT_THAT(tray->m_pendingIndexes, ElementsAre(record));
}

// A send that fails before or at the service shows the error box and changes nothing.
TEST_F(TrayMenu, RefusedSendShowsTheErrorAndChangesNothing) {
    signIn();
    const long record = keepOfflineUpload(3);
    // A service that refuses the request.
    service().addFault(std::string("refuse,") + kComputerUpload + ",count=1");
    // A record whose slot holds nothing.
    const long empty = UploadHistory::addRecord("", true, std::time(nullptr), 40);
    const unsigned before = service().uploadCount();
    openMenu();
    // The empty-slot record is newer, so it takes position 0.
    ASSERT_THAT(tray->m_pendingIndexes, ElementsAre(empty, record));

    // Position 1 sends the real record, which meets the refusal and produces the first box.
    select(kPendingFirst + 1);
    openMenu();
    // The empty-slot record fails before any request and produces the second box.
    select(kPendingFirst);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, "Unexpected error:\nThe request was refused (fault 'refuse')");
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
    EXPECT_EQ(boxes[1].message, "Unexpected error:\nPending upload " + std::to_string(empty) +
                                    " cannot be sent: its dive document is missing from offline slot 40");
    EXPECT_EQ(service().uploadCount(), before);
    for (const long n : {record, empty}) {
        EXPECT_EQ(profile(numberedKey(kIsPending, n)), kTrue);
        EXPECT_EQ(profile(numberedKey(kCompletionURL, n)), "");
    }
    EXPECT_EQ(profile(kCheckPendingUpload), kYes);
}

// The menu still lists an upload that another agent process has sent since it
// opened: choosing it must not send it a second time.
TEST_F(TrayMenu, AnUploadSentMeanwhileIsNotSentAgain) {
    signIn();
    const long record = keepOfflineUpload(3);
    // The menu is built first, so its positions still list the record that the command line then
    // sends.
    openMenu();
    const ProgramResult sent = cli({"pending", "send", std::to_string(record)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const unsigned before = service().uploadCount();
    // The tray rechecks the record when the item is chosen and refuses instead of trusting the
    // stale menu.
    select(kPendingFirst);
    EXPECT_EQ(service().uploadCount(), before);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message,
              "Unexpected error:\nPending upload " + std::to_string(record) + " has been sent already");
    // The address stored by the command-line send is left untouched.
    EXPECT_EQ(profile(numberedKey(kCompletionURL, record)), sent.lastLine());
}

// The menu and `sorvane-cli pending` list the same pending uploads in the same order.
TEST_F(TrayMenu, MenuAndCommandLineListTheSamePendingUploads) {
    for (long n = 0; n < 9; ++n)
        writeRecord(n, n != 2 && n != 6, n != 2 && n != 6 ? "" : service().base() + "uploads/x");
    ProfileStore::current().write(kCheckPendingUpload, kYes);
    openMenu();
    std::vector<std::string> menuLines;
    for (std::size_t i = 0; i < tray->m_pendingIndexes.size(); ++i)
        menuLines.push_back(std::to_string(tray->m_pendingIndexes[i]) + "\t" + tray->m_pendingDates[i]);

    const ProgramResult listed = cli({"pending"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> cliLines;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // Only pending lines count; each is cut just before its state column.
        const std::size_t state = line.find("\tpending\t");
        if (state != std::string::npos) cliLines.push_back(line.substr(0, state));
    }
    // Asserted before resize so that a shorter listing cannot be padded with empty lines.
    ASSERT_GE(cliLines.size(), UploadHistory::kMenuSize);
    cliLines.resize(UploadHistory::kMenuSize);
    EXPECT_EQ(menuLines, cliLines);
    // The pending records are 0, 1, 3, 4, 5, 7 and 8; the five newest are 8, 7, 5, 4 and 3.
    EXPECT_THAT(tray->m_pendingIndexes, ElementsAre(8, 7, 5, 4, 3));
}

}  // namespace
}  // namespace windows_test
