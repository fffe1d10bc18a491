// What a kept upload survives, through sorvane-cli against the development
// service: programs killed at chosen moments, sessions that end, a profile
// that cannot be written, lock files that cannot be used, answers that come
// too late. In every case the service receives each upload exactly once.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_job/CliJobFixture.h"
#include "support/TestPaths.h"

namespace {

using namespace cli_job;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const char kMares[] = "MARES EMU";
const int kMaresDives = 41;

class KeptUpload : public CliJob {
protected:
    // The next runs preload the file-system fault library, which counts the
    // renames onto the profile and, with `setting` (KILL_AFTER or FAIL_FROM),
    // acts at the n-th.
    void fault(const std::string& setting = "", int n = 0) {
        extraEnv["LD_PRELOAD"] = SORVANE_FSFAULT;
        extraEnv["SORVANE_FSFAULT_TARGET"] = "/.SorvaneAgent.cfg";
        extraEnv.erase("SORVANE_FSFAULT_KILL_AFTER");
        extraEnv.erase("SORVANE_FSFAULT_FAIL_FROM");
        if (!setting.empty()) extraEnv["SORVANE_FSFAULT_" + setting] = std::to_string(n);
        extraEnv["SORVANE_FSFAULT_COUNT_FILE"] = root.file("writes");
        // A sanitizer runtime must otherwise come first among the preloads.
        const char* asan = std::getenv("ASAN_OPTIONS");
        extraEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        std::filesystem::remove(root.file("writes"));
    }
    void noFault() {
        for (const char* name : {"LD_PRELOAD", "SORVANE_FSFAULT_TARGET", "SORVANE_FSFAULT_KILL_AFTER",
                                 "SORVANE_FSFAULT_FAIL_FROM", "SORVANE_FSFAULT_COUNT_FILE", "ASAN_OPTIONS"})
            extraEnv.erase(name);
    }
    // How many times the last run under fault() replaced the profile.
    int profileWrites() const {
        const std::string text = readFile(root.file("writes"));
        return text.empty() ? 0 : std::stoi(text);
    }

    ProgramResult upload(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"upload", "--computer", kMares};
        args.insert(args.end(), more.begin(), more.end());
        return cli(args);
    }
    std::vector<Listed> pendingOnes() {
        std::vector<Listed> found;
        for (const Listed& record : listing())
            if (record.state == "pending") found.push_back(record);
        return found;
    }
    int dives(unsigned index) {
        const auto state = service->state();
        return countOf(state["uploads"][index]["document"].GetString(), "<DIVE>");
    }
    void startFresh() {
        std::filesystem::remove(profileFile());
        login();
    }
};

// Killed right after its profile write (SIGKILL, no handler runs), an
// offline job leaves its slot, its pending record and the computer's mark
// together: the dives are sent later, once, and the next new-only job finds
// nothing new. Killed after the note it writes ahead of its request, it costs
// one question and never a dive.
TEST_F(KeptUpload, KilledUploadLeavesItsDivesKeptAndRecorded) {
    login();
    service->goOffline();
    fault();
    ASSERT_EQ(upload({"--new-only"}).status, 3);
    EXPECT_EQ(profileWrites(), 2) << "a job writes the profile before its request and once at its end";

    service->comeBack();
    startFresh();
    service->goOffline();
    fault("KILL_AFTER", 2);
    const ProgramResult killed = upload({"--new-only"});
    noFault();
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    const auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].note, "");

    service->comeBack();
    const ProgramResult sent = cli({"pending", "send", std::to_string(pending[0].number)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const ProgramResult again = upload({"--new-only"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.lastLine(), StartsWith("No new dives since"));
    ASSERT_EQ(service->uploadCount(), 1u);
    EXPECT_EQ(dives(0), kMaresDives);

    startFresh();
    fault("KILL_AFTER", 1);
    const ProgramResult beforeRequest = upload({"--new-only"});
    noFault();
    ASSERT_EQ(beforeRequest.signal, SIGKILL);
    EXPECT_EQ(service->uploadCount(), 1u) << "killed before its request";
    const ProgramResult asked = upload({"--new-only"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_THAT(asked.err, HasSubstr("Sorvane may have received them already"));
    EXPECT_EQ(service->uploadCount(), 1u);
    ASSERT_EQ(upload({"--new-only", "--again"}).status, 0);
    ASSERT_EQ(service->uploadCount(), 2u);
    EXPECT_EQ(dives(1), kMaresDives);
    EXPECT_THAT(upload({"--new-only"}).lastLine(), StartsWith("No new dives since"));
}

// SIGTERM and SIGHUP are handled as Ctrl-C: the own drivers cannot stop, so
// the job ends, is recorded and said, and the program is not ended by the signal.
TEST_F(KeptUpload, TermOrHangUpDuringAJobLetsItEndAndRecordItsUpload) {
    for (const int number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        startFresh();
        const unsigned before = service->uploadCount();
        service->addFault("slow,delay=1500,count=1,path=/api/computerupload");
        Child child(kCli, {"upload", "--computer", kMares}, env());
        ASSERT_TRUE(waitFor([&] { return child.catches(number) && child.threads() >= 2; }, 8s));
        std::this_thread::sleep_for(700ms);
        child.signal(number);
        const ProgramResult r = child.wait();
        EXPECT_EQ(r.signal, 0);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.lastLine(), StartsWith(service->base() + "uploads/"));
        EXPECT_EQ(service->uploadCount(), before + 1);
        const auto records = listing();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].state, "sent");
        EXPECT_EQ(records[0].link, r.lastLine());
    }
}

// A send killed during its request may have arrived: it is never sent again
// without the diver's say, and a SIGTERM waits for the send to be recorded.
TEST_F(KeptUpload, SendKilledDuringItsRequestIsPossiblyReceived) {
    login();
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    service->comeBack();
    service->addFault("slow,delay=2000,count=1,path=/api/computerupload");
    {
        Child child(kCli, {"pending", "send", "0"}, env());
        ASSERT_TRUE(waitFor([&] { return service->faultsInForce() == 0; }, 30s)) << "the send never arrived";
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait().signal, SIGKILL);
    }
    ASSERT_TRUE(waitFor([&] { return service->uploadCount() == 1; }, 8s)) << "the service took it";
    auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].note, "possibly received");
    const ProgramResult refused = cli({"pending", "send", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("may have reached Sorvane already"));
    EXPECT_THAT(refused.err, HasSubstr("sorvane-cli pending send 0 --again"));
    EXPECT_EQ(service->uploadCount(), 1u);

    // A SIGTERM during a send: the send ends and is recorded.
    ASSERT_EQ(upload({"--all"}).status, 0);
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    service->comeBack();
    const long number = pendingOnes().front().number;
    service->addFault("slow,delay=1500,count=1,path=/api/computerupload");
    Child child(kCli, {"pending", "send", std::to_string(number)}, env());
    ASSERT_TRUE(waitFor([&] { return service->faultsInForce() == 0; }, 30s)) << "the send never arrived";
    ASSERT_TRUE(child.catches(SIGTERM));
    child.signal(SIGTERM);
    const ProgramResult r = child.wait();
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(service->uploadCount(), 3u);
    EXPECT_EQ(pendingOnes().size(), 1u) << "only the possibly received one";
}

// An upload kept longer than the session lives is sent with the session of
// the same account once the diver signs in again, and never with another's.
TEST_F(KeptUpload, UploadKeptLongerThanItsSessionIsSentWithTheSameAccountsNewSession) {
    // Sessions of a minute, and the service's clock put past the first one's
    // end: no test waits for a session to end, and none ends under a slow one.
    restartService({"--session-lifetime", "60", "--user", "bob@example.com:Bob-Pass-0815"});
    login();
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    service->comeBack();
    service->advanceClock(61);

    const ProgramResult expired = cli({"pending", "send", "0"});
    EXPECT_EQ(expired.status, 1);
    EXPECT_THAT(expired.err, HasSubstr("Sign in again as ann@example.com to send it"));
    ASSERT_EQ(cli({"login", "--email", "bob@example.com"}, "Bob-Pass-0815\n").status, 0);
    const ProgramResult other = cli({"pending", "send", "0"});
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.err, HasSubstr("Sign in as ann@example.com to send it"));
    EXPECT_EQ(service->uploadCount(), 0u);
    EXPECT_EQ(pendingOnes().at(0).note, "");

    login();
    const ProgramResult sent = cli({"pending", "send", "0"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(service->uploadCount(), 1u);
    EXPECT_EQ(dives(0), kMaresDives);
    EXPECT_THAT(pendingOnes(), IsEmpty());
}

// A changed protection key: the slot's token cannot be opened; the message
// names the key file, and signing in again sends the upload.
TEST_F(KeptUpload, TokenSealedUnderAnotherKeyIsSentWithTheNewSession) {
    login();
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    service->comeBack();
    const std::string key = configFolder() + "/SorvaneAgent/protection.key";
    writeFile(key, std::string(32, 'k'));

    const ProgramResult refused = cli({"pending", "send", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("its session token cannot be opened, because the protection key " + key +
                                       " changed or is damaged. Sign in as ann@example.com"));
    EXPECT_THAT(refused.err, Not(HasSubstr("missing from offline slot")));
    EXPECT_EQ(pendingOnes().size(), 1u);

    login();
    ASSERT_EQ(cli({"pending", "send", "0"}).status, 0);
    EXPECT_EQ(service->uploadCount(), 1u);
}

// A full disk at each write: no command reports what the profile does not hold.
TEST_F(KeptUpload, FullDiskNeverPassesForSuccess) {
    fault("FAIL_FROM", 1);
    const ProgramResult signIn = cli({"login", "--email", kEmail}, kPassword + "\n");
    noFault();
    EXPECT_EQ(signIn.status, 1);
    EXPECT_THAT(signIn.out, Not(HasSubstr("Signed in")));
    EXPECT_THAT(signIn.err, HasSubstr("the session could not be saved"));
    EXPECT_EQ(cli({"whoami"}).status, 1);

    login();
    // The note written ahead of the request cannot be written: nothing goes out.
    fault("FAIL_FROM", 1);
    const ProgramResult noNote = upload();
    EXPECT_EQ(noNote.status, 1);
    EXPECT_THAT(noNote.err,
                HasSubstr("The dives were not sent: The profile " + profileFile() + " could not be written"));
    EXPECT_EQ(service->uploadCount(), 0u);
    fault("FAIL_FROM", 2);
    const ProgramResult sentNotRecorded = upload();
    noFault();
    EXPECT_EQ(sentNotRecorded.status, 1);
    EXPECT_THAT(sentNotRecorded.err, HasSubstr("The dives were sent to Sorvane, but the upload could not be "
                                               "recorded"));
    EXPECT_THAT(sentNotRecorded.err, HasSubstr(service->base() + "uploads/"));
    EXPECT_EQ(service->uploadCount(), 1u);

    // Its note stays: the dives are on the service.
    EXPECT_THAT(upload().err, HasSubstr("Sorvane may have received them already"));
    EXPECT_EQ(service->uploadCount(), 1u);

    service->goOffline();
    // The same note is there already, so the first write is the record's.
    fault("FAIL_FROM", 1);
    const ProgramResult notKept = upload({"--again"});
    noFault();
    EXPECT_EQ(notKept.status, 1);
    EXPECT_THAT(notKept.err, HasSubstr("The upload could not be kept for later"));
    EXPECT_THAT(notKept.out, Not(HasSubstr("pending upload")));
    EXPECT_THAT(listing(), IsEmpty());

    ASSERT_EQ(upload({"--again"}).status, 3);
    service->comeBack();
    // The mark before the request cannot be written: nothing goes out.
    fault("FAIL_FROM", 1);
    const ProgramResult notSent = cli({"pending", "send", "0"});
    EXPECT_EQ(notSent.status, 1);
    EXPECT_THAT(notSent.err, HasSubstr("Pending upload 0 not sent: The profile " + profileFile() +
                                       " could not be written"));
    EXPECT_EQ(service->uploadCount(), 1u);
    // Sent, but the record cannot be marked sent: said so, and never sent twice.
    fault("FAIL_FROM", 2);
    const ProgramResult unmarked = cli({"pending", "send", "0"});
    noFault();
    EXPECT_EQ(unmarked.status, 1);
    EXPECT_EQ(unmarked.out, "");
    EXPECT_THAT(unmarked.err, HasSubstr("Pending upload 0 was sent, but it could not be marked as sent"));
    EXPECT_EQ(service->uploadCount(), 2u);
    EXPECT_EQ(pendingOnes().at(0).note, "possibly received");
    // The next send says that it was sent, with its address, and records it:
    // not "a send of it got no answer", and never sent again.
    const std::string opener = "To complete the process open: ";
    const std::size_t at = unmarked.err.rfind(opener);
    ASSERT_NE(at, std::string::npos) << unmarked.err;
    const std::string link =
        unmarked.err.substr(at + opener.size(), unmarked.err.size() - at - opener.size() - 1);
    EXPECT_THAT(link, StartsWith(service->base() + "uploads/"));
    const ProgramResult next = cli({"pending", "send", "0"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out,
              "Upload 0 was sent before, but it could not be recorded as sent then; it is now. To complete "
              "the process open:\n" +
                  link + "\n");
    EXPECT_EQ(service->uploadCount(), 2u);
    EXPECT_THAT(pendingOnes(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(profileFile() + ".sent"));
}

// A lock file that cannot be used refuses every change; with a usable one,
// eight processes keeping uploads at once keep eight, each sent once.
TEST_F(KeptUpload, LockFileThatCannotBeUsedRefusesAndConcurrentUploadsAllSurvive) {
    login();
    const std::string lock = profileFile() + ".lock";
    std::filesystem::remove(lock);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    const std::string says = "the lock file " + lock + " cannot be used: it is a folder: remove it";
    const ProgramResult signIn = cli({"login", "--email", kEmail}, kPassword + "\n");
    EXPECT_EQ(signIn.status, 1);
    EXPECT_THAT(signIn.err, HasSubstr(says));
    service->goOffline();
    const ProgramResult refused = upload();
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(says));
    EXPECT_THAT(refused.out, Not(HasSubstr("pending upload")));
    ASSERT_EQ(rmdir(lock.c_str()), 0);
    EXPECT_THAT(listing(), IsEmpty());

    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<Child>(kCli, std::vector<std::string>{"upload", "--computer", kMares},
                                                   env()));
    for (auto& child : children) {
        const ProgramResult r = child->wait();
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_THAT(r.out, HasSubstr("stored as pending upload"));
    }
    const auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), static_cast<std::size_t>(kProcesses));
    service->comeBack();
    for (const Listed& record : pending)
        EXPECT_EQ(cli({"pending", "send", std::to_string(record.number)}).status, 0) << record.number;
    EXPECT_EQ(service->uploadCount(), static_cast<unsigned>(kProcesses));
    for (unsigned i = 0; i < kProcesses; ++i) EXPECT_EQ(dives(i), kMaresDives);
}

// An answer that comes after the client gave up: the service has the
// upload, so it is kept marked possibly received and sent again only when asked.
TEST_F(KeptUpload, AnswerThatComesTooLateKeepsTheUploadAsPossiblyReceived) {
    login();
    extraEnv["SORVANE_LOW_SPEED_TIME"] = "1";
    service->addFault("slow,delay=12000,count=1,path=/api/computerupload");
    const ProgramResult late = upload();
    EXPECT_EQ(late.status, 3);
    EXPECT_THAT(late.out, HasSubstr("Sorvane did not answer: it may have received the dives"));
    service->releaseHeld();  // the answer comes, after the client gave up
    ASSERT_TRUE(waitFor([&] { return service->uploadCount() == 1; }, 15s));
    const auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].note, "possibly received");
    const ProgramResult refused = cli({"pending", "send", std::to_string(pending[0].number)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("--again"));
    EXPECT_EQ(service->uploadCount(), 1u);
    const ProgramResult asked = cli({"pending", "send", std::to_string(pending[0].number), "--again"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(service->uploadCount(), 2u);
}

// An offline slot that no record points at, as an older version left it.
TEST_F(KeptUpload, SlotWithoutRecordIsListedAsRecoveredAndCanBeSent) {
    login();
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    std::istringstream lines(readFile(profileFile()));
    std::string kept, line;
    while (std::getline(lines, line)) {
        bool record = false;
        for (const char* name : {"isPending0 ", "offlineSlot0 ", "completionURL0 ", "currentDateTime0 "})
            record = record || line.rfind(name, 0) == 0;
        if (!record) kept += line + "\n";
    }
    writeFile(profileFile(), kept);
    service->comeBack();

    const auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].note, "recovered");
    ASSERT_EQ(cli({"pending", "send", std::to_string(pending[0].number)}).status, 0);
    EXPECT_EQ(service->uploadCount(), 1u);
    EXPECT_THAT(pendingOnes(), IsEmpty());
}

// A file-size limit below the profile's size (ulimit -f): a write fails as on
// a full disk, and the program says so instead of dying of SIGXFSZ.
TEST_F(KeptUpload, FileSizeLimitBelowTheProfileTakesTheFullDiskPath) {
    login();
    {
        ServiceOffline offline(*service);
        ASSERT_EQ(upload().status, 3);
    }
    const auto size = std::filesystem::file_size(profileFile());
    // Blocks of 512 or 1024 bytes, depending on the shell: below the size either way.
    const std::string limit = std::to_string(size / 2048);
    std::vector<std::string> args = {
        "-c", "ulimit -f " + limit + " && exec \"$0\" \"$@\"", kCli, "upload", "--computer", kMares};
    const ProgramResult limited = runProgram("/bin/sh", args, env());
    EXPECT_EQ(limited.signal, 0) << "ended by a signal";
    EXPECT_EQ(limited.status, 1) << limited.out << limited.err;
    EXPECT_EQ(limited.out, "");
    // The note written ahead of the request is the first write that fails.
    EXPECT_THAT(limited.err,
                HasSubstr("The dives were not sent: The profile " + profileFile() +
                          " could not be written (Unable to write temporary file: File too large)"));
    EXPECT_EQ(service->uploadCount(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(homeFolder()))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp."))) << "no temporary file left";
    EXPECT_EQ(pendingOnes().size(), 1u);
}

// Records of the older form, without links, share the slot the newest entry
// names: its upload goes out once, and the records that share it are sent with it.
TEST_F(KeptUpload, RecordsSharingASlotDeliverItOnce) {
    login();
    {
        ServiceOffline offline(*service);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(upload().status, 3);
    }
    std::istringstream lines(readFile(profileFile()));
    std::string older, line;
    while (std::getline(lines, line))
        if (line.rfind("offlineSlot", 0) != 0) older += line + "\n";
    writeFile(profileFile(), older);

    const auto pending = pendingOnes();
    ASSERT_EQ(pending.size(), 5u) << "three records on the newest slot, two recovered slots";
    int sent = 0, notPending = 0;
    for (const Listed& record : pending) {
        const ProgramResult r = cli({"pending", "send", std::to_string(record.number)});
        if (r.status == 0) {
            ++sent;
        } else {
            EXPECT_THAT(r.err, HasSubstr("is not pending")) << record.number;
            ++notPending;
        }
    }
    EXPECT_EQ(service->uploadCount(), 3u) << "each kept upload once";
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(notPending, 2);
    EXPECT_THAT(pendingOnes(), IsEmpty());
    // The records that shared the slot carry the address its upload got.
    std::map<std::string, int> byLink;
    for (const Listed& record : listing()) ++byLink[record.link];
    EXPECT_EQ(byLink.size(), 3u);
}

// Anything but a file where the profile belongs stops every command at once.
TEST_F(KeptUpload, ProfileThatIsNotAFileStopsEveryCommand) {
    const struct {
        const char* kind;
        int (*make)(const char*);
    } cases[] = {
        {"a folder", [](const char* path) { return mkdir(path, 0700); }},
        {"a named pipe", [](const char* path) { return mkfifo(path, 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(c.make(profileFile().c_str()), 0);
        for (const char* command : {"computers", "pending", "whoami"}) {
            const ProgramResult r = cli({command});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.err, "sorvane-cli: The profile " + profileFile() + " is " + c.kind +
                                 ", not a file: move it out of the way and start again\n")
                << command;
        }
        std::filesystem::remove(profileFile());
    }
}

}  // namespace

// An answer whose status says all went well but whose body cannot be read
// (the reply cut in half on its way, a reply of the wrong shape), or a failed
// service (500), may come after the service stored the upload: kept, marked
// possibly received, and sent again only with --again; never taken for a
// refusal that lets the next run send the dives a second time.
TEST_F(KeptUpload, AnswerThatCannotBeReadCountsAsPossiblyReceived) {
    struct Case {
        const char* fault;
        const char* said;  // what the agent says of the answer
        unsigned stored;   // uploads the service holds after the faulted request
    };
    const Case cases[] = {
        {"cut", "Sorvane's answer could not be read (HTTP 200)", 1},
        {"500", "Sorvane failed (HTTP 500)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string fault = std::string(c.fault) + ",count=1,path=/api/computerupload";
        {
            SCOPED_TRACE("upload");
            startFresh();
            const unsigned before = service->uploadCount();
            service->addFault(fault);
            const ProgramResult r = upload({"--new-only"});
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            ASSERT_EQ(service->uploadCount(), before + c.stored);
            const auto pending = pendingOnes();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].note, "possibly received");
            const std::string n = std::to_string(pending[0].number);
            EXPECT_EQ(r.out, std::string(c.said) +
                                 ": it may have received the dives. They were kept as pending "
                                 "upload " +
                                 n +
                                 ".\nCheck your uploads on Sorvane; to send them "
                                 "again: sorvane-cli pending send " +
                                 n + " --again\n");
            const ProgramResult next = upload({"--new-only"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_THAT(next.lastLine(), StartsWith("No new dives since"));
            const ProgramResult send = cli({"pending", "send", n});
            EXPECT_EQ(send.status, 1);
            EXPECT_THAT(send.err, HasSubstr("--again"));
            EXPECT_EQ(service->uploadCount(), before + c.stored);
        }
        {
            SCOPED_TRACE("pending send");
            startFresh();
            service->goOffline();
            ASSERT_EQ(upload().status, 3);
            service->comeBack();
            const long n = pendingOnes().at(0).number;
            const unsigned before = service->uploadCount();
            service->addFault(fault);
            const ProgramResult r = cli({"pending", "send", std::to_string(n)});
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            EXPECT_EQ(r.err,
                      std::string(c.said) + ": it may have received upload " + std::to_string(n) +
                          ". It stays pending, marked as possibly received; check your uploads on Sorvane\n");
            ASSERT_EQ(service->uploadCount(), before + c.stored);
            const auto pending = pendingOnes();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].note, "possibly received");
            EXPECT_EQ(cli({"pending", "send", std::to_string(n)}).status, 1);
            EXPECT_EQ(service->uploadCount(), before + c.stored);
            const ProgramResult again = cli({"pending", "send", std::to_string(n), "--again"});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(service->uploadCount(), before + c.stored + 1);
        }
    }
}

// A profile that cannot be changed (its folder read-only, its lock file
// unusable) is still listed, without a word of a recovery there was no need for.
TEST_F(KeptUpload, ListingAProfileThatCannotBeChangedSaysNothingOfARecoveryNotNeeded) {
    login();
    service->goOffline();
    ASSERT_EQ(upload().status, 3);
    const std::string lock = profileFile() + ".lock";
    std::filesystem::remove(lock);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    const ProgramResult r = cli({"pending"});
    ASSERT_EQ(rmdir(lock.c_str()), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto records = parseListing(r.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "pending");
}
