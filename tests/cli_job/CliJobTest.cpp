// The agent's whole job through sorvane-cli, against the local development
// service, with a fresh home folder for every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "cli_job/CliJobFixture.h"
#include "support/TestPaths.h"

namespace {

using namespace cli_job;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ---- session ----

TEST_F(CliJob, LoginWhoamiLogout) {
    // Each test starts with an empty home folder, so no session is stored yet; whoami exits with 1
    // and writes only to stderr.
    const ProgramResult none = cli({"whoami"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Not signed in\n");

    login();
    const ProgramResult who = cli({"whoami"});
    EXPECT_EQ(who.status, 0) << who.err;
    EXPECT_THAT(who.out, StartsWith("nickname\tann\nid\t1\nexpires\t"));
    // split keeps the text after the last separator, so output that ends in "\n" gives an empty
    // last part: four printed lines become five parts, and the fifth must be empty.
    const auto lines = split(who.out, '\n');
    ASSERT_EQ(lines.size(), 5u) << who.out;
    EXPECT_EQ(lines[0], "nickname\tann");
    EXPECT_EQ(lines[1], "id\t1");
    // shaped compares the text one character at a time, with '#' matching any digit. This checks
    // the expiry format, date, time and "UTC", without tying the test to the clock.
    EXPECT_TRUE(shaped(lines[2], "expires\t####-##-## ##:##:## UTC")) << lines[2];
    EXPECT_EQ(lines[3], "expired\tno");
    EXPECT_EQ(lines[4], "");

    const ProgramResult out = cli({"logout"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "Signed out\n");
    EXPECT_EQ(cli({"whoami"}).status, 1);
    // After logout an upload is refused before any computer is opened, with the same kNotLoggedIn
    // text as a run that never signed in.
    const ProgramResult upload = cli({"upload", "--computer", "MARES EMU"});
    EXPECT_EQ(upload.status, 1);
    EXPECT_THAT(upload.err, HasSubstr(kNotLoggedIn));
}

TEST_F(CliJob, RefusedSignInsKeepNobodySignedIn) {
    // The password is read from standard input. A wrong one is refused by the service, and nothing
    // is printed on stdout.
    const ProgramResult wrong = cli({"login", "--email", kEmail}, "not-the-password\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.err, HasSubstr("Wrong e-mail address or password"));
    EXPECT_EQ(wrong.out, "");

    // Empty input gives no password line at all. The program reports this itself, with its own
    // message.
    const ProgramResult empty = cli({"login", "--email", kEmail}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_THAT(empty.err, HasSubstr("No password given"));

    // Neither refused attempt leaves a stored session behind.
    EXPECT_EQ(cli({"whoami"}).status, 1);
}

// A service that cannot be reached or fails is said as such, with its status,
// not as a reply of the wrong shape.
TEST_F(CliJob, SignInWithoutAServiceSaysWhatWentWrong) {
    // Sets the service so that the next request to the login path, and only that one, is answered
    // with status 500.
    service->addFault("500,path=/api/login_email,count=1");
    const ProgramResult failed = cli({"login", "--email", kEmail}, kPassword + "\n");
    EXPECT_EQ(failed.status, 1);
    // The HTTP status is carried into the message. The advice differs from the unreachable case
    // below.
    EXPECT_EQ(failed.err, "Sign-in failed: Sorvane failed (HTTP 500). Try again later\n");
    EXPECT_EQ(failed.out, "");

    // With the service offline the connection itself fails. The text inside the parentheses comes
    // from the system's network error, so only the start and the end are compared.
    service->goOffline();
    const ProgramResult offline = cli({"login", "--email", kEmail}, kPassword + "\n");
    EXPECT_EQ(offline.status, 1);
    EXPECT_THAT(offline.err, StartsWith("Sign-in failed: Sorvane could not be reached ("));
    EXPECT_THAT(offline.err, EndsWith("). Try again once you are online\n"));
    EXPECT_EQ(cli({"whoami"}).status, 1);
}

TEST_F(CliJob, AnExpiredSessionIsShownAndRefusesTheUpload) {
    // restartService drops the per-test service and starts one with a session lifetime of 1. The
    // 2.1 s wait below lets the stored session run out.
    restartService({"--session-lifetime", "1"});
    login();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const ProgramResult who = cli({"whoami"});
    // An expired session is still shown, so whoami exits with 0 and only its last line changes to
    // "expired\tyes".
    EXPECT_EQ(who.status, 0);
    EXPECT_THAT(who.out, EndsWith("expired\tyes\n"));
    // An expired session stops the upload exactly as a missing one does, and nothing reaches the
    // service.
    const ProgramResult upload = cli({"upload", "--computer", "MARES EMU"});
    EXPECT_EQ(upload.status, 1);
    EXPECT_THAT(upload.err, HasSubstr(kNotLoggedIn));
    EXPECT_EQ(service->uploadCount(), 0u);
}

TEST_F(CliJob, UploadWithoutSessionFailsAndSendsNothing) {
    // Without a session nothing is downloaded, sent or kept. The listing stays empty, so no
    // pending slot was made either.
    const ProgramResult r = cli({"upload", "--computer", "MARES EMU"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(kNotLoggedIn));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(service->uploadCount(), 0u);
    EXPECT_THAT(listing(), IsEmpty());
}

// ---- the whole job ----

struct JobCase {
    // Used by the instantiation's name generator as the test-name suffix, so it may hold only
    // letters, digits and underscores.
    const char* name;
    const char* computer;
    const char* port;     // nullptr: detected
    const char* library;  // nullptr: none
    // The number of <DIVE> elements expected in the uploaded document.
    int dives;
};

// Lets gtest print a failing parameter by its computer name instead of its raw bytes.
void PrintTo(const JobCase& c, std::ostream* os) {
    *os << c.computer;
}

const char kGeneratedScenario[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "event devinfo 10 33 123456\n"
    "generate 3 20\n";

// Each JobCase runs in a fresh CliJob fixture, with its own home folder and development service.
class CliWholeJob : public CliJob, public ::testing::WithParamInterface<JobCase> {};

// The document the service receives is the one the download gives, and the
// upload is listed as sent with the address that was printed.
TEST_P(CliWholeJob, UploadsEveryDiveAndRecordsTheAddress) {
    const JobCase& c = GetParam();
    if (c.library) useStandin(c.library, kGeneratedScenario);
    std::vector<std::string> args = {"--computer", c.computer};
    // With no port given the program picks one itself. The emulators take any name, as the "NO
    // PORT NEEDED" case shows.
    if (c.port) args.insert(args.end(), {"--port", c.port});
    login();

    std::vector<std::string> uploadArgs = {"upload"};
    uploadArgs.insert(uploadArgs.end(), args.begin(), args.end());
    const ProgramResult r = cli(uploadArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful upload writes nothing to stderr. Progress and the address go to stdout.
    EXPECT_EQ(r.err, "");
    // The completion address is the last line of stdout. findUpload matches that same string
    // against each stored upload's completion_form_url.
    const std::string link = r.lastLine();
    EXPECT_THAT(link, StartsWith(service->base() + "uploads/"));
    EXPECT_THAT(r.out, StartsWith("Your dive computer data have been successfully sent to Sorvane.\n"));

    const auto state = service->state();
    ASSERT_EQ(state["uploads"].Size(), 1u);
    const rapidjson::Value* upload = findUpload(state, link);
    ASSERT_NE(upload, nullptr);
    const std::string document = (*upload)["document"].GetString();
    EXPECT_EQ(countOf(document, "<DIVE>"), c.dives);
    // The service stores the computer name exactly as it was given on the command line.
    EXPECT_EQ(std::string((*upload)["computer_model"].GetString()), c.computer);
    EXPECT_EQ(std::string((*upload)["version"].GetString()), "SorvaneAgent v1.0.1");
    EXPECT_EQ((*upload)["user_id"].GetInt64(), 1);
    EXPECT_THAT(std::string((*upload)["log"].GetString()), Not(IsEmpty()));

    // download uses the same computer and port but sends nothing. Its stdout is the document plus
    // one newline, so equality shows that the upload carried exactly what a download produces.
    std::vector<std::string> downloadArgs = {"download"};
    downloadArgs.insert(downloadArgs.end(), args.begin(), args.end());
    const ProgramResult download = cli(downloadArgs);
    ASSERT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(document + "\n", download.out);

    // The first record of a fresh profile is number 0, and it is listed as sent together with the
    // address that was printed.
    const auto records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, 0);
    EXPECT_EQ(records[0].state, "sent");
    EXPECT_EQ(records[0].link, link);
}

INSTANTIATE_TEST_SUITE_P(
    Computers, CliWholeJob,
    ::testing::Values(JobCase{"SuuntoEmulator", "SUUNTO EMU", nullptr, nullptr, 1},
                      JobCase{"MaresEmulator", "MARES EMU", nullptr, nullptr, 41},
                      JobCase{"MaresEmulatorNamedPort", "MARES EMU", "NO PORT NEEDED", nullptr, 41},
                      JobCase{"Libdc06", "LDC Suunto Vyper", "anything", LIBDC_STANDIN_06, 3},
                      JobCase{"Libdc08", "LDC Suunto Vyper", "anything", LIBDC_STANDIN_08, 3},
                      JobCase{"Libdc09", "LDC Suunto Vyper", "/dev/whatever", LIBDC_STANDIN_09, 3}),
    [](const ::testing::TestParamInfo<JobCase>& info) { return std::string(info.param.name); });

// Upload numbers grow by one with each upload, and the listing puts the newest first, so
// records[0] is number 1 and belongs to the second upload.
TEST_F(CliJob, UploadsAreNumberedAndListedNewestFirst) {
    login();
    const ProgramResult first = cli({"upload", "--computer", "MARES EMU"});
    const ProgramResult second = cli({"upload", "--computer", "MARES EMU"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(first.lastLine(), second.lastLine());
    const auto records = listing();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, 1);
    EXPECT_EQ(records[0].link, second.lastLine());
    EXPECT_EQ(records[1].number, 0);
    EXPECT_EQ(records[1].link, first.lastLine());
    EXPECT_EQ(service->uploadCount(), 2u);
}

// ---- failures ----

TEST_F(CliJob, RefusedUploadFailsWithTheServicesMessage) {
    login();
    // Set after login, this overrides the empty SORVANE_API_KEY that env() provides, for this
    // upload only. The service refuses the key and its message is passed through.
    extraEnv["SORVANE_API_KEY"] = "Zz0000Zz0000Zz00";
    const ProgramResult r = cli({"upload", "--computer", "MARES EMU"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Invalid API key"));
    EXPECT_EQ(service->uploadCount(), 0u);
    // A refused upload is a failure (status 1), not an unreachable service, so it is not kept as
    // pending.
    EXPECT_THAT(listing(), IsEmpty());
}

TEST_F(CliJob, DriverFailureFailsWithTheDriversText) {
    // The scenario starts one dive and then hits a fail line. The agent reports the error text the
    // library gives for it.
    useStandin(LIBDC_STANDIN_09,
               "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
               "dive 01 01\nsample time 0\n"
               "fail -6\n");
    login();
    const ProgramResult r = cli({"upload", "--computer", "LDC Suunto Vyper", "--port", "anything"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error downloading the dives - Error code : Input/output error"));
    // A failed download sends nothing and keeps nothing.
    EXPECT_EQ(service->uploadCount(), 0u);
    EXPECT_THAT(listing(), IsEmpty());
}

TEST_F(CliJob, UnknownComputerFails) {
    login();
    // A name that matches no known computer fails before any download. Only a non-empty stderr is
    // required.
    const ProgramResult r = cli({"upload", "--computer", "ACME 3000", "--port", "anything"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, Not(IsEmpty()));
    EXPECT_EQ(service->uploadCount(), 0u);
}

// ---- pending uploads ----

TEST_F(CliJob, UnreachableUploadStaysPendingUntilSent) {
    login();
    service->goOffline();
    const ProgramResult r = cli({"upload", "--computer", "MARES EMU"});
    // Exit status 3 means the document was kept as a pending upload instead of being sent. stderr
    // stays empty because this outcome is not an error.
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("pending upload 0"));
    // The last line is the exact command that resends this record.
    EXPECT_THAT(r.lastLine(), EndsWith("sorvane-cli pending send 0"));

    auto records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, 0);
    EXPECT_EQ(records[0].state, "pending");
    // A pending record has no completion address yet, so its link field is empty.
    EXPECT_EQ(records[0].link, "");

    // While the service is still offline, sending again gives status 3 and leaves the record
    // pending.
    const ProgramResult still = cli({"pending", "send", "0"});
    EXPECT_EQ(still.status, 3);
    EXPECT_THAT(still.err, HasSubstr("stays pending"));
    records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "pending");

    service->comeBack();
    // The service is reachable again, and none of the earlier attempts stored anything.
    EXPECT_EQ(service->uploadCount(), 0u);
    const ProgramResult sent = cli({"pending", "send", "0"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string link = sent.lastLine();
    EXPECT_THAT(link, StartsWith(service->base() + "uploads/"));
    const auto state = service->state();
    ASSERT_EQ(state["uploads"].Size(), 1u);
    const rapidjson::Value* upload = findUpload(state, link);
    ASSERT_NE(upload, nullptr);
    // The kept document is sent exactly as it was downloaded: all 41 dives of the Mares emulator.
    EXPECT_EQ(countOf((*upload)["document"].GetString(), "<DIVE>"), 41);
    EXPECT_EQ(std::string((*upload)["computer_model"].GetString()), "MARES EMU");

    records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, 0);
    EXPECT_EQ(records[0].state, "sent");
    EXPECT_EQ(records[0].link, link);

    // A record that is already sent cannot be sent again. The status is 1 and no second upload is
    // stored.
    const ProgramResult again = cli({"pending", "send", "0"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("Upload 0 is not pending"));
    EXPECT_EQ(service->uploadCount(), 1u);
}

// With the service stopped, two uploads wait; once it is back each record
// sends its own dives.
TEST_F(CliJob, StoppedServiceKeepsEachUploadForItsOwnRecord) {
    // The service keeps its data in this file, so the service restarted below with the same --db
    // works on the data from the sign-in made here.
    const std::string db = root.file("service.sqlite");
    restartService({"--db", db});
    login();
    // With the service stopped, both uploads below exit with 3 and are kept as pending.
    service->stop();

    const ProgramResult mares = cli({"upload", "--computer", "MARES EMU"});
    EXPECT_EQ(mares.status, 3) << mares.err;
    useStandin(LIBDC_STANDIN_09, kGeneratedScenario);
    const ProgramResult libdc = cli({"upload", "--computer", "LDC Suunto Vyper", "--port", "anything"});
    EXPECT_EQ(libdc.status, 3) << libdc.err;
    auto records = listing();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, 1);
    EXPECT_EQ(records[1].number, 0);
    EXPECT_EQ(records[0].state, "pending");
    EXPECT_EQ(records[1].state, "pending");

    restartService({"--db", db});
    // Each number sends its own slot: 0 is the Mares upload, 1 the Vyper one. The model and
    // dive-count checks below show the two documents were not mixed up.
    const ProgramResult first = cli({"pending", "send", "0"});
    ASSERT_EQ(first.status, 0) << first.err;
    const ProgramResult second = cli({"pending", "send", "1"});
    ASSERT_EQ(second.status, 0) << second.err;

    const auto state = service->state();
    ASSERT_EQ(state["uploads"].Size(), 2u);
    const rapidjson::Value* u0 = findUpload(state, first.lastLine());
    const rapidjson::Value* u1 = findUpload(state, second.lastLine());
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(std::string((*u0)["computer_model"].GetString()), "MARES EMU");
    EXPECT_EQ(countOf((*u0)["document"].GetString(), "<DIVE>"), 41);
    EXPECT_EQ(std::string((*u1)["computer_model"].GetString()), "LDC Suunto Vyper");
    EXPECT_EQ(countOf((*u1)["document"].GetString(), "<DIVE>"), 3);

    // The listing is newest first, so record 1 comes first and holds the second send's address.
    records = listing();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].state, "sent");
    EXPECT_EQ(records[0].link, second.lastLine());
    EXPECT_EQ(records[1].state, "sent");
    EXPECT_EQ(records[1].link, first.lastLine());
}

TEST_F(CliJob, SendingWhatIsNotPendingFails) {
    // No record 7 exists. The message is the same as for a record already sent, and it comes
    // without any sign-in.
    const ProgramResult r = cli({"pending", "send", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Upload 7 is not pending"));
    EXPECT_EQ(service->uploadCount(), 0u);
}

// A sign-in that ends while another process keeps an upload as pending must
// not write back a profile without that upload.
TEST_F(CliJob, SlowSignInInAnotherProcessLosesNoPendingUpload) {
    // The upload goes to a service that is down, while the sign-in's request
    // waits at this one.
    DevService down(kDevserver);
    // A second service that is offline gives the upload an unreachable target, while the main
    // service holds up the sign-in.
    down.goOffline();
    login();
    // The next login request to the main service waits 4000 ms before it is answered.
    service->addFault("slow,delay=4000,count=1,path=/api/login_email");
    // Child starts the login in the background with the current environment. It reads the profile
    // before its request goes out.
    Child slowLogin(kCli, {"login", "--email", kEmail}, env(), kPassword + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // it has read the profile and waits
    // SORVANE_API_URL sends only this upload to the offline service. Erasing it right after sends
    // the later runs, and the pending send, to the main service again.
    extraEnv["SORVANE_API_URL"] = down.base() + "api/";
    const ProgramResult upload = cli({"upload", "--computer", "MARES EMU"});
    extraEnv.erase("SORVANE_API_URL");
    // Status 3: the upload was kept as pending in the profile while the slow login was still
    // waiting for its reply.
    ASSERT_EQ(upload.status, 3) << upload.err;
    const ProgramResult signedIn = slowLogin.wait();
    ASSERT_EQ(signedIn.status, 0) << signedIn.err;
    EXPECT_EQ(service->uploadCount(), 0u) << "the sign-in must have ended after the upload was kept";

    // The slow login wrote the profile after the upload kept its slot, and the slot is still
    // there. The login's write therefore kept the pending upload instead of overwriting it with
    // the profile it read first.
    auto records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "pending");
    // The kept upload can be sent with the session that the slow login made, and it carries all 41
    // dives.
    const ProgramResult sent = cli({"pending", "send", "0"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto state = service->state();
    const rapidjson::Value* stored = findUpload(state, sent.lastLine());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(countOf((*stored)["document"].GetString(), "<DIVE>"), 41);
    EXPECT_EQ(cli({"whoami"}).status, 0);
}

TEST_F(CliJob, EveryPendingUploadCanBeSentNotOnlyTheListedOnes) {
    login();
    service->goOffline();
    // Six uploads while offline make six pending slots, numbered 0 to 5.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(cli({"upload", "--computer", "MARES EMU"}).status, 3);
    // All of them, not only the five a menu shows.
    const auto records = listing();
    ASSERT_EQ(records.size(), 6u);
    // The listing is newest first and is not cut short: number 5 comes first and number 0 last.
    EXPECT_EQ(records.front().number, 5);
    EXPECT_EQ(records.back().number, 0);
    service->comeBack();
    // The oldest slot, at the far end of the list, can still be sent.
    const ProgramResult sent = cli({"pending", "send", "0"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service->uploadCount(), 1u);
}

TEST_F(CliJob, DamagedProfileIsKeptAsideAndSaidSo) {
    // A key with nothing after '=' makes the profile impossible to read.
    const std::string damaged = "login_email = \"ann@example.com\";\nisPending0 = ;\n";
    writeFile(profileFile(), damaged);
    const ProgramResult r = cli({"whoami"});
    // The unreadable file is moved aside under a ".bad-" name, and the program goes on without it.
    // The end of that name varies, so the test finds the file by its prefix.
    EXPECT_THAT(r.err, HasSubstr("could not be read; it was kept as " + profileFile() + ".bad-"));
    std::string kept;
    for (const auto& entry : std::filesystem::directory_iterator(homeFolder()))
        if (entry.path().filename().string().rfind(".SorvaneAgent.cfg.bad-", 0) == 0) kept = entry.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(readFile(kept), damaged);
    // The login writes a new profile and leaves the kept copy as it was.
    login();
    EXPECT_EQ(readFile(kept), damaged);
    // Once a readable profile exists, the notice about a damaged one is no longer shown.
    EXPECT_THAT(cli({"whoami"}).err, Not(HasSubstr("kept as")));
}

// ---- cancellation ----

TEST_F(CliJob, CtrlCDuringTheDownloadCancelsTheJob) {
    useStandin(LIBDC_STANDIN_09,
               "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
               "dive 01 01\nsample time 0\n"
               "wait_cancel\n"
               "dive 02 02\nsample time 0\n");
    const std::string trace = root.file("trace");
    extraEnv["LIBDC_STANDIN_TRACE"] = trace;
    login();

    Child child(kCli, {"upload", "--computer", "LDC Suunto Vyper", "--port", "anything"}, env());
    ASSERT_TRUE(waitFor([&] { return readFile(trace).find("foreach") != std::string::npos; },
                        std::chrono::seconds(8)));
    // catches checks that the child has installed a SIGINT handler. Without one, the signal would
    // kill the process before it could cancel.
    ASSERT_TRUE(child.catches(SIGINT));
    const auto asked = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    const ProgramResult r = child.wait();
    // The library waits ten seconds for a cancellation before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    // Signal 0 means the program exited by itself instead of being killed by SIGINT, and it exited
    // with status 1.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Cancelled"));
    // device_close in the trace shows the device was closed after the cancellation.
    EXPECT_THAT(readFile(trace), HasSubstr("device_close"));
    EXPECT_EQ(service->uploadCount(), 0u);
    // A cancelled job sends nothing and keeps nothing as pending.
    EXPECT_THAT(listing(), IsEmpty());
}

// The own drivers cannot be stopped: the job runs to its end, and what it did
// is reported and recorded.
TEST_F(CliJob, CtrlCThatCannotStopTheJobStillRecordsItsUpload) {
    login();
    Child child(kCli, {"upload", "--computer", "SUUNTO EMU"}, env());
    // The job's worker is the program's second thread: the Ctrl-C comes once
    // the job runs, and before its upload (the emulator takes over a second).
    ASSERT_TRUE(
        waitFor([&] { return child.catches(SIGINT) && child.threads() >= 2; }, std::chrono::seconds(8)));
    ASSERT_EQ(service->uploadCount(), 0u) << "the job was over before the Ctrl-C";
    child.signal(SIGINT);
    const ProgramResult r = child.wait();
    EXPECT_EQ(r.signal, 0);
    // The Ctrl-C does not turn a job that finished into a failure, so the status is still 0.
    ASSERT_EQ(r.status, 0) << r.err;
    // Said only when the Ctrl-C was seen while the job was still running.
    EXPECT_THAT(r.err, HasSubstr("The job could not be cancelled and has finished\n"));
    const std::string link = r.lastLine();
    EXPECT_THAT(link, StartsWith(service->base() + "uploads/"));
    // The upload made after the Ctrl-C is stored and recorded as sent, with the printed address.
    EXPECT_EQ(service->uploadCount(), 1u);
    const auto records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "sent");
    EXPECT_EQ(records[0].link, link);
}

// ---- only new dives ----

// Three dives, newest first, and the same computer later with two more.
const char kThreeDives[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "event devinfo 10 33 123456\n"
    "dive 03 A3\ndatetime 2024 5 3 10 0 0\nsample time 0\nsample depth 0\n"
    "dive 02 A2\ndatetime 2024 5 2 10 0 0\nsample time 0\nsample depth 0\n"
    "dive 01 A1\ndatetime 2024 5 1 10 0 0\nsample time 0\nsample depth 0\n";
// Two dives dated after every dive in kThreeDives, newest first. The tests insert them before
// "dive 03" so the whole list stays newest first.
const char kTwoMore[] =
    "dive 05 A5\ndatetime 2024 6 5 8 30 0\nsample time 0\nsample depth 0\n"
    "dive 04 A4\ndatetime 2024 6 4 8 30 0\nsample time 0\nsample depth 0\n";

struct NewOnlyCase {
    const char* name;
    const char* computer;
    const char* port;     // nullptr: detected
    const char* library;  // nullptr: the emulators
    int dives;
    const char* since;   // what "No new dives since" names after the first upload
    const char* key;     // the computer's mark in the profile
    const char* rewind;  // emulators: an older mark, so that some dives are new again
    int newer;           // dives after the older mark, or the two more of the stand-in
    const char* newest;  // what the mark holds after the last upload
};

// Prints a failing parameter by its case name.
void PrintTo(const NewOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

class CliNewOnly : public CliJob, public ::testing::WithParamInterface<NewOnlyCase> {
protected:
    // Builds "command --computer C", adds "--port P" only when the case has a port, and then adds
    // the choice switch if one is given.
    std::vector<std::string> args(const std::string& command, const std::string& choice = "") const {
        const NewOnlyCase& c = GetParam();
        std::vector<std::string> a = {command, "--computer", c.computer};
        if (c.port) a.insert(a.end(), {"--port", c.port});
        if (!choice.empty()) a.push_back(choice);
        return a;
    }
    // The service lists its uploads newest first.
    std::string lastDocument() {
        // Returns the first upload in the service's list, or an empty string when nothing is
        // stored.
        const auto state = service->state();
        const auto& uploads = state["uploads"].GetArray();
        return uploads.Empty() ? std::string() : std::string(uploads[0]["document"].GetString());
    }
    // The profile's value of an entry, as the agent reads it.
    std::string entry(const std::string& name) {
        const std::string text = readFile(profileFile());
        const std::size_t at = text.find("\n" + name + " = \"");
        // "(none)" stands for a missing entry, and the forget check compares against it.
        if (at == std::string::npos) return "(none)";
        // Moves past the newline, the name and the four characters ' = "', landing on the value's
        // first character. Example: a 12-character name found at 100 gives from = 117.
        const std::size_t from = at + name.size() + 5;
        return text.substr(from, text.find('"', from) - from);
    }
    void setEntry(const std::string& name, const std::string& value) {
        std::string text = readFile(profileFile());
        const std::size_t at = text.find("\n" + name + " = \"");
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + name.size() + 5;
        // Replaces only the text between the quotes and writes the file back, so the next run
        // reads the changed mark.
        text.replace(from, text.find('"', from) - from, value);
        writeFile(profileFile(), text);
    }
    // Checks that a run exits with 0, leaves stderr empty and prints the "No new dives since" line
    // last. It also checks that the run neither sends nor keeps anything, by comparing the upload
    // count and the listing size before and after.
    void expectNothingNew(const std::string& since, std::vector<std::string> command) {
        const unsigned before = service->uploadCount();
        const std::size_t records = listing().size();
        const ProgramResult r = cli(command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lastLine(), "No new dives since " + since);
        EXPECT_EQ(service->uploadCount(), before);
        EXPECT_EQ(listing().size(), records);
    }
};

TEST_P(CliNewOnly, SecondUploadSendsOnlyTheNewerDives) {
    const NewOnlyCase& c = GetParam();
    if (c.library) useStandin(c.library, kThreeDives);
    login();
    // No mark yet: every dive, and the newest becomes the mark once sent.
    const ProgramResult first = cli(args("upload", "--new-only"));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(countOf(lastDocument(), "<DIVE>"), c.dives);
    // The mark starts with the minute-precision time named in the notice. The full value adds
    // seconds, and for library computers "|" and the fingerprint.
    EXPECT_THAT(entry(c.key), StartsWith(c.since));

    expectNothingNew(c.since, args("upload", "--new-only"));
    // stdout carries the document, which is empty here but still has its REPGROUP. So the notice
    // goes to stderr, with a newline.
    const ProgramResult download = cli(args("download", "--new-only"));
    ASSERT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(download.err, std::string("No new dives since ") + c.since + "\n");
    EXPECT_EQ(countOf(download.out, "<DIVE>"), 0);
    EXPECT_THAT(download.out, HasSubstr("<REPGROUP></REPGROUP>"));

    // The setting chooses when no switch is given; --all overrides it.
    extraEnv["SORVANE_ONLY_NEW_DIVES"] = "true";
    expectNothingNew(c.since, args("upload"));
    const ProgramResult all = cli(args("upload", "--all"));
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(countOf(lastDocument(), "<DIVE>"), c.dives);
    // download follows the same setting: without a switch it gives no dives.
    const ProgramResult downloadAll = cli(args("download"));
    EXPECT_EQ(countOf(downloadAll.out, "<DIVE>"), 0);
    EXPECT_EQ(countOf(cli(args("download", "--all")).out, "<DIVE>"), c.dives);
    // Erased so the runs below fall back to the default again.
    extraEnv.erase("SORVANE_ONLY_NEW_DIVES");

    // Newer dives: exactly those are sent, and the mark moves to the newest.
    if (c.library)
        useStandin(c.library,
                   std::string(kThreeDives).insert(std::string(kThreeDives).find("dive 03"), kTwoMore));
    else
        setEntry(c.key, c.rewind);
    const unsigned before = service->uploadCount();
    const ProgramResult newer = cli(args("upload", "--new-only"));
    ASSERT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(service->uploadCount(), before + 1);
    const std::string document = lastDocument();
    EXPECT_EQ(countOf(document, "<DIVE>"), c.newer);
    if (c.library) {
        EXPECT_THAT(document, HasSubstr("<fingerprint>A5</fingerprint>"));
        EXPECT_THAT(document, HasSubstr("<fingerprint>A4</fingerprint>"));
    }
    // The mark now holds the newest dive. For library computers that is its time plus "|A5", the
    // fingerprint of dive 05.
    EXPECT_EQ(entry(c.key), c.newest);
    // The notice names the mark cut to 16 characters: "2024-06-05 08:30:00|A5" becomes "2024-06-05
    // 08:30".
    expectNothingNew(std::string(c.newest).substr(0, 16), args("upload", "--new-only"));

    // Forgotten: every dive again.
    const ProgramResult forget = cli({"forget", "--computer", c.computer});
    // forget removes this computer's mark, and its output counts the marks removed.
    ASSERT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(forget.out, std::string("Forgot the newest dive of ") + c.computer + " (1 mark)\n");
    EXPECT_EQ(entry(c.key), "(none)");
    const ProgramResult again = cli(args("upload", "--new-only"));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(countOf(lastDocument(), "<DIVE>"), c.library ? c.dives + 2 : c.dives);
    // No mark is kept under the name "MARES", so nothing is removed and the output says so.
    const ProgramResult nothing = cli({"forget", "--computer", "MARES"});
    EXPECT_EQ(nothing.out, "No mark is kept for MARES\n");
}

// In the profile keys, spaces in names appear as "-20". Library keys end in the devinfo number of
// kThreeDives. Each emulator's rewind value is earlier than its newest dive, so c.newer dives
// count as new again.
INSTANTIATE_TEST_SUITE_P(
    Computers, CliNewOnly,
    ::testing::Values(
        NewOnlyCase{"SuuntoEmulator", "SUUNTO EMU", nullptr, nullptr, 1, "2010-07-31 14:34",
                    "newestDive_SUUNTO-20EMU", "2010-07-31 14:33:00", 1, "2010-07-31 14:34:00"},
        NewOnlyCase{"MaresEmulator", "MARES EMU", nullptr, nullptr, 41, "2010-06-29 14:14",
                    "newestDive_MARES-20EMU", "2010-06-28 14:05:00", 2, "2010-06-29 14:14:00"},
        NewOnlyCase{"Libdc06", "LDC Suunto Vyper", "anything", LIBDC_STANDIN_06, 3, "2024-05-03 10:00",
                    "newestDive_LDC-20Suunto-20Vyper_123456", nullptr, 2, "2024-06-05 08:30:00|A5"},
        NewOnlyCase{"Libdc08", "LDC Suunto Vyper", "anything", LIBDC_STANDIN_08, 3, "2024-05-03 10:00",
                    "newestDive_LDC-20Suunto-20Vyper_123456", nullptr, 2, "2024-06-05 08:30:00|A5"},
        NewOnlyCase{"Libdc09", "LDC Suunto Vyper", "/dev/whatever", LIBDC_STANDIN_09, 3, "2024-05-03 10:00",
                    "newestDive_LDC-20Suunto-20Vyper_123456", nullptr, 2, "2024-06-05 08:30:00|A5"}),
    [](const ::testing::TestParamInfo<NewOnlyCase>& info) { return std::string(info.param.name); });

// The mark moves only once the document reached the service or a pending slot.
TEST_F(CliJob, TheMarkMovesOnlyWhenTheUploadWasSentOrKept) {
    // arrange prepares one outcome, status is the exit code expected, and moved says whether the
    // mark key must be in the profile afterwards.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        bool moved;
    };
    // Exit codes: 3 means kept as pending, 1 means failed, 0 means sent. The mark moves with 3 and
    // 0, and stays put with 1.
    const Case cases[] = {
        // The service may have stored what it could not answer for: kept, possibly received.
        {"failed service", [this] { service->addFault("500,path=/api/computerupload.json"); }, 3, true},
        {"refused upload", [this] { extraEnv["SORVANE_API_KEY"] = "Zz0000Zz0000Zz00"; }, 1, false},
        {"malformed reply", [this] { service->addFault("wrongtype,path=/api/computerupload.json"); }, 3,
         true},
        {"driver failure", [this] { useStandin(LIBDC_STANDIN_09, std::string(kThreeDives) + "fail -7\n"); },
         1, false},
        {"kept as pending", [this] { service->goOffline(); }, 3, true},
        {"sent", [] {}, 0, true},
    };
    const std::string key = "newestDive_LDC-20Suunto-20Vyper_123456";
    login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no mark, kThreeDives, no API key and no service settings, because
        // the previous case may have left any of these behind.
        cli({"forget", "--computer", "LDC Suunto Vyper"});
        useStandin(LIBDC_STANDIN_09, kThreeDives);
        extraEnv.erase("SORVANE_API_KEY");
        service->clearFaults();
        c.arrange();
        const ProgramResult r =
            cli({"upload", "--computer", "LDC Suunto Vyper", "--port", "x", "--new-only"});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string profile = readFile(profileFile());
        // Whether the mark moved is judged only by the key being present in the profile text.
        EXPECT_EQ(profile.find(key) != std::string::npos, c.moved) << profile;
        // Afterwards, without any fault: every dive when the mark stayed, none when it moved.
        extraEnv.erase("SORVANE_API_KEY");
        service->comeBack();
        service->clearFaults();
        useStandin(LIBDC_STANDIN_09, kThreeDives);
        const unsigned before = service->uploadCount();
        const ProgramResult next =
            cli({"upload", "--computer", "LDC Suunto Vyper", "--port", "x", "--new-only"});
        ASSERT_EQ(next.status, 0) << next.err;
        // If the mark moved, the follow-up finds nothing newer than dive 03 (2024-05-03 10:00) and
        // sends nothing. If it stayed, the three dives are sent as a new upload.
        if (c.moved) {
            EXPECT_EQ(next.lastLine(), "No new dives since 2024-05-03 10:00");
            EXPECT_EQ(service->uploadCount(), before);
        } else {
            EXPECT_EQ(service->uploadCount(), before + 1);
        }
    }
}

TEST_F(CliJob, CancelledJobLeavesTheMark) {
    useStandin(LIBDC_STANDIN_09, kThreeDives);
    login();
    // A full upload sets the mark to dive 03, with fingerprint A3.
    ASSERT_EQ(cli({"upload", "--computer", "LDC Suunto Vyper", "--port", "x"}).status, 0);
    const std::string profile = readFile(profileFile());
    ASSERT_THAT(profile, HasSubstr("2024-05-03 10:00:00|A3"));

    // Two newer dives, and the computer waits for Ctrl-C before the older ones.
    useStandin(LIBDC_STANDIN_09,
               std::string("descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                           "event devinfo 10 33 123456\n") +
                   kTwoMore + "wait_cancel\n" +
                   std::string(kThreeDives).substr(std::string(kThreeDives).find("dive 03")));
    const std::string trace = root.file("trace");
    extraEnv["LIBDC_STANDIN_TRACE"] = trace;
    // The run reads the two newer dives and then blocks at wait_cancel, before reaching the dives
    // it already marked.
    Child child(kCli, {"upload", "--computer", "LDC Suunto Vyper", "--port", "x", "--new-only"}, env());
    ASSERT_TRUE(waitFor([&] { return readFile(trace).find("foreach") != std::string::npos; },
                        std::chrono::seconds(8)));
    ASSERT_TRUE(waitFor([&] { return child.catches(SIGINT); }, std::chrono::seconds(8)));
    child.signal(SIGINT);
    const ProgramResult r = child.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Cancelled"));
    EXPECT_THAT(r.err, Not(HasSubstr("Error opening device")))
        << "a stop the diver asked for is no failure to open";
    // The profile is unchanged byte for byte: dives read before the cancellation do not move the
    // mark.
    EXPECT_EQ(readFile(profileFile()), profile);
    // Only the first upload reached the service.
    EXPECT_EQ(service->uploadCount(), 1u);
}

// A job killed after the service stored its upload but before the mark was
// written sends those dives again next time: twice, never none.
// Killed while its request was out: the service holds the dives, the profile
// only the note written ahead of the request. The next upload of the computer
// stops and says so; --again sends them, and the record replaces the note.
TEST_F(CliJob, KillBetweenTheUploadAndItsRecordAsksBeforeSendingAgain) {
    useStandin(LIBDC_STANDIN_09, kThreeDives);
    const std::string trace = root.file("trace");
    extraEnv["LIBDC_STANDIN_TRACE"] = trace;
    login();
    // Holds up the next upload's reply by 1500 ms, so the kill below arrives while the request is
    // still out.
    service->addFault("slow,delay=1500,count=1,path=/api/computerupload.json");
    const std::vector<std::string> upload = {"upload", "--computer", "LDC Suunto Vyper",
                                             "--port", "x",          "--new-only"};
    Child child(kCli, upload, env());
    // device_close in the trace means the download has finished and the upload is about to start.
    ASSERT_TRUE(waitFor([&] { return readFile(trace).find("device_close") != std::string::npos; },
                        std::chrono::seconds(8)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the upload is on its way
    // SIGKILL cannot be caught, so nothing the program would write after the request ever gets
    // written.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait().signal, SIGKILL);
    // The service still stores the upload after the client is gone.
    ASSERT_TRUE(waitFor([&] { return service->uploadCount() == 1; }, std::chrono::seconds(8)));
    EXPECT_THAT(readFile(profileFile()), Not(HasSubstr("newestDive_")));
    // There is no mark, only the note written before the request. In the profile it holds the
    // devinfo number, a tab, and the mark the upload would have set; the note's later fields are
    // not checked.
    EXPECT_THAT(readFile(profileFile()),
                HasSubstr("uploadUnderWay_LDC-20Suunto-20Vyper = \"123456\\t2024-05-03 "
                          "10:00:00|A3\\t"));

    // The same command now stops with status 1 before it sends anything, and the service still
    // holds one upload.
    const ProgramResult asked = cli(upload);
    EXPECT_EQ(asked.status, 1);
    EXPECT_THAT(asked.err,
                HasSubstr("An upload of the dives of LDC Suunto Vyper up to 2024-05-03 10:00 was under "
                          "way when the agent ended, before its outcome was recorded: Sorvane may have "
                          "received them already"));
    EXPECT_THAT(asked.err, HasSubstr("run the same command with --again"));
    EXPECT_EQ(service->uploadCount(), 1u);

    std::vector<std::string> again = upload;
    again.push_back("--again");
    // --again sends the dives once more. The service then holds both documents with three dives
    // each, so the dives arrive twice but are never lost.
    const ProgramResult sent = cli(again);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service->uploadCount(), 2u);
    const auto state = service->state();
    const auto& uploads = state["uploads"].GetArray();
    EXPECT_EQ(countOf(uploads[0]["document"].GetString(), "<DIVE>"), 3);
    EXPECT_EQ(countOf(uploads[1]["document"].GetString(), "<DIVE>"), 3);
    // The mark is written and the note is removed.
    const std::string profile = readFile(profileFile());
    EXPECT_THAT(profile, HasSubstr("2024-05-03 10:00:00|A3"));
    EXPECT_THAT(profile, Not(HasSubstr("uploadUnderWay_")));
    // With the mark in place, the next run finds nothing new.
    const ProgramResult nothingNew = cli(upload);
    EXPECT_EQ(nothingNew.status, 0) << nothingNew.err;
    EXPECT_THAT(nothingNew.lastLine(), StartsWith("No new dives since"));
}

// ---- update check ----

TEST_F(CliJob, CheckUpdateCurrent) {
    // The development service by default reports a version the agent treats as current.
    const ProgramResult r = cli({"check-update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SorvaneAgent is up to date\n");
}

TEST_F(CliJob, CheckUpdateNewVersionGivesItsAddressLast) {
    // With this version value the service reports an update, and the output puts the download
    // address on the last line.
    restartService({"--agent-version", "20990101"});
    const ProgramResult r = cli({"check-update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A newer SorvaneAgent is available:\n" + service->base() + "downloads/agent_win32\n");
}

TEST_F(CliJob, CheckUpdateFailures) {
    // One setting at a time on the version path, cleared first: each must give status 1, an empty
    // stdout and some text on stderr.
    for (const char* fault : {"500", "badjson", "wrongtype", "drop"}) {
        service->clearFaults();
        service->addFault(std::string(fault) + ",path=/api/version");
        const ProgramResult r = cli({"check-update"});
        EXPECT_EQ(r.status, 1) << fault;
        EXPECT_EQ(r.out, "") << fault;
        EXPECT_THAT(r.err, Not(IsEmpty())) << fault;
    }
    // A stopped service gives no reply at all, and that is said in the message.
    service->stop();
    const ProgramResult r = cli({"check-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("no reply from the service"));
}

// ---- usage ----

TEST_F(CliJob, UsageErrorsExitWithTwo) {
    // Each case has a missing or extra argument, or an unknown option. Every case also gets the
    // password on stdin, so a login that got far enough would sign in; the whoami check after the
    // loop catches that.
    const std::vector<std::vector<std::string>> cases = {
        {"login"},
        {"login", "--email"},
        {"login", "--email", kEmail, "--password", kPassword},
        {"login", "--email", kEmail, "extra"},
        {"logout", "now"},
        {"whoami", "--verbose"},
        {"upload"},
        {"upload", "--port", "/dev/ttyUSB0"},
        {"upload", "--computer", "MARES EMU", "extra"},
        {"pending", "list"},
        {"pending", "send"},
        {"pending", "send", "x"},
        {"pending", "send", "-1"},
        {"pending", "send", "1", "2"},
        {"check-update", "now"},
    };
    for (const auto& args : cases) {
        const ProgramResult r = cli(args, kPassword + "\n");
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(r.out, "");
        // Usage errors name the program and the command first, then give that command's usage.
        EXPECT_THAT(r.err, StartsWith("sorvane-cli " + args[0] + ": "));
        EXPECT_THAT(r.err, HasSubstr("Usage: sorvane-cli " + args[0]));
    }
    EXPECT_EQ(cli({"whoami"}).status, 1);  // nothing signed in on the way
    EXPECT_EQ(service->uploadCount(), 0u);
}

TEST_F(CliJob, HelpOfTheJobCommands) {
    // --help on any job command exits with 0 and prints that command's usage on stdout only.
    for (const char* command : {"login", "logout", "whoami", "upload", "pending", "check-update"}) {
        const ProgramResult r = cli({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "") << command;
        EXPECT_THAT(r.out, StartsWith(std::string("Usage: sorvane-cli ") + command)) << command;
    }
    const ProgramResult all = cli({"--help"});
    EXPECT_EQ(all.status, 0);
    // The general help lists each command at the start of an indented line, followed by a space.
    for (const char* command : {"login", "logout", "whoami", "upload", "pending", "check-update"})
        EXPECT_THAT(all.out, HasSubstr(std::string("\n  ") + command + " ")) << command;
}

// ---- secrets ----

// Signs in and runs a whole job in one process of its own with the agent in
// it, as the tray does, so whatever the sign-in logs is in the log the job
// uploads. Returns the job's completion address, empty when it failed.
std::string signInAndUploadInOneProcess(const std::map<std::string, std::string>& environment) {
    // The pipe carries the completion address from the child back to the parent.
    int link[2];
    if (pipe(link) != 0) return "";
    // The agent runs in a forked child, so its singleton and environment changes stay out of the
    // test process. If fork fails, pid is -1, the parent skips reading and waiting, and an empty
    // address is returned.
    const pid_t pid = fork();
    if (pid == 0) {
        close(link[0]);
        // Empty values are unset rather than set to "", so env()'s empty entries count as absent,
        // just as they do for the program.
        for (const auto& [name, value] : environment)
            value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
        std::string address;
        try {
            SorvaneAgent& agent = SorvaneAgent::instance();
            // Signs in, starts the job with an empty port, and polls every 20 ms until the worker
            // ends.
            if (agent.login_email(kEmail, kPassword)) {
                agent.startUploadDives("MARES EMU", "");
                while (agent.isUploadDivesRuning())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // The address counts only when the agent reported no errors. Any errors go to
                // stderr for the test log.
                address = agent.getErrors().empty() ? agent.completionURL() : "";
                std::cerr << agent.getErrors();
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        (void)!write(link[1], address.data(), address.size());
        // _exit leaves out the atexit handlers and the stdio flushing inherited from the parent,
        // so the parent's buffered output is not written twice.
        _exit(address.empty() ? 1 : 0);
    }
    // The parent closes its write end, so read sees end-of-file once the child exits.
    close(link[1]);
    std::string address;
    char buffer[512];
    // Reads until end-of-file or an error, appending each partial read.
    for (ssize_t n; pid > 0 && (n = read(link[0], buffer, sizeof buffer)) > 0;)
        address.append(buffer, static_cast<std::size_t>(n));
    close(link[0]);
    // Reaps the child, so no zombie is left behind.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return address;
}

TEST_F(CliJob, NoPasswordOrSessionTokenInTheClear) {
    // The session token as the agent keeps it, read through the agent's own profile code.
    setenv("HOME", homeFolder().c_str(), 1);
    setenv("XDG_CONFIG_HOME", configFolder().c_str(), 1);
    // Reloads the profile on each call and takes "token" from the user info read through
    // readSecure. It returns empty when the value is missing, is not an object, or has no string
    // token.
    const auto savedToken = [] {
        ProfileStore::current().load();
        rapidjson::Document saved;
        saved.Parse(ProfileStore::current().readSecure(profile_keys::kUserInfo).c_str());
        return saved.IsObject() && saved.HasMember("token") && saved["token"].IsString()
                   ? std::string(saved["token"].GetString())
                   : std::string();
    };

    // The first token comes from a sign-in made inside the agent itself, whose log then goes up
    // with its upload.
    const std::string ownLink = signInAndUploadInOneProcess(env());
    ASSERT_THAT(ownLink, StartsWith(service->base() + "uploads/"));
    const std::string firstToken = savedToken();
    // Sixteen characters at least, so the substring checks below cannot match by chance on a very
    // short value.
    ASSERT_GE(firstToken.size(), 16u);

    // A CLI login makes a new token. Then come a sent upload, one kept offline, a whoami and a
    // pending send, so every path that handles the token runs.
    login();
    ASSERT_EQ(cli({"upload", "--computer", "MARES EMU"}).status, 0);
    service->goOffline();
    ASSERT_EQ(cli({"upload", "--computer", "MARES EMU"}).status, 3);
    ASSERT_EQ(cli({"whoami"}).status, 0);
    std::string pendingNumber;
    // Takes the number of the pending record, which is the upload kept while offline.
    for (const Listed& record : listing())
        if (record.state == "pending") pendingNumber = std::to_string(record.number);
    ASSERT_FALSE(pendingNumber.empty());
    service->comeBack();
    ASSERT_EQ(cli({"pending", "send", pendingNumber}).status, 0);

    const std::string token = savedToken();
    ASSERT_GE(token.size(), 16u);
    // The numbered auth-token slot 0, read through readSecure, holds the current session token.
    EXPECT_EQ(ProfileStore::current().readSecure(profile_keys::numberedKey(profile_keys::kAuthToken, 0)),
              token);

    const std::string profile = readFile(profileFile());
    // The offline slot's entries are in the file searched below, so the search covers them.
    ASSERT_THAT(profile, HasSubstr("xmlFormSend0"));  // the offline slot is there
    const auto state = service->state();
    const rapidjson::Value* own = findUpload(state, ownLink);
    ASSERT_NE(own, nullptr);
    const std::string ownLog = (*own)["log"].GetString();
    ASSERT_THAT(ownLog, Not(IsEmpty()));
    std::string logs;
    for (const auto& u : state["uploads"].GetArray()) logs += u["log"].GetString();
    // The password and both tokens must be absent from the in-process log, the profile text, all
    // CLI output, every stored log and the cookie file.
    for (const std::string& secret : {std::string(kPassword), firstToken, token}) {
        EXPECT_THAT(ownLog, Not(HasSubstr(secret)));
        EXPECT_THAT(profile, Not(HasSubstr(secret)));
        EXPECT_THAT(transcript, Not(HasSubstr(secret)));
        EXPECT_THAT(logs, Not(HasSubstr(secret)));
        EXPECT_THAT(readFile(homeFolder() + "/culr_cookie.txt"), Not(HasSubstr(secret)));
    }
}

}  // namespace
