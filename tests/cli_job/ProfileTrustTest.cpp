// What the agent does with a profile, a key or settings it cannot trust,
// through sorvane-cli against the development service: a profile it may not
// open, entries of the wrong type, a key file of zeros, a settings file that
// cannot be read. Nothing is ever read as missing and then written over.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli_job/CliJobFixture.h"
#include "support/UnixSocket.h"

namespace {

using namespace cli_job;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The diver's own user: as root the programs run as "nobody" through
// setpriv, so that file modes hold for them; otherwise as the test's user.
constexpr uid_t kDiver = 65534;

class ProfileTrust : public CliJob {
protected:
    void SetUp() override {
        CliJob::SetUp();
        if (geteuid() == 0) {
            chmod(root.path().c_str(), 0711);
            for (const std::string& folder : {homeFolder(), configFolder()})
                chown(folder.c_str(), kDiver, kDiver);
        }
    }

    ProgramResult diver(const std::vector<std::string>& args, const std::string& input = "") {
        if (geteuid() != 0) return cli(args, input);
        std::vector<std::string> all = {"--reuid=" + std::to_string(kDiver),
                                        "--regid=" + std::to_string(kDiver), "--clear-groups", kCli};
        all.insert(all.end(), args.begin(), args.end());
        ProgramResult r = runProgram("/usr/bin/setpriv", all, env(), input);
        transcript += r.out + r.err;
        return r;
    }

    void diverLogin() {
        const ProgramResult r = diver({"login", "--email", kEmail}, kPassword + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A profile with a session and a kept upload, as the diver made it.
    void keptUpload() {
        diverLogin();
        ServiceOffline offline(*service);
        ASSERT_EQ(diver({"upload", "--computer", "MARES EMU"}).status, 3);
    }

    // Every command stops with `says` on standard error and the profile as it was.
    void expectEveryCommandStops(const std::string& says, const std::string& before) {
        for (const std::vector<std::string>& command :
             std::vector<std::vector<std::string>>{{"pending"}, {"whoami"}, {"logout"}, {"computers"}}) {
            const ProgramResult r = diver(command);
            EXPECT_EQ(r.status, 1) << command[0];
            EXPECT_THAT(r.err, HasSubstr(says)) << command[0];
            EXPECT_EQ(r.out, "") << command[0];
        }
        const ProgramResult signIn = diver({"login", "--email", kEmail}, kPassword + "\n");
        EXPECT_EQ(signIn.status, 1);
        EXPECT_THAT(signIn.err, HasSubstr(says));
        EXPECT_EQ(readFile(profileFile()), before) << "never written over";
    }
};

// A profile left unreadable: mode 000, or root's after a sudo run that kept
// HOME. Every command stops, says which file and what to do, and nothing
// replaces it; once mended, everything in it is there.
TEST_F(ProfileTrust, ProfileThatCannotBeOpenedStopsEveryCommandAndIsNeverReplaced) {
    keptUpload();
    const std::string before = readFile(profileFile());
    ASSERT_THAT(before, HasSubstr("xmlFormSend0"));

    ASSERT_EQ(chmod(profileFile().c_str(), 0), 0);
    if (geteuid() == 0 || access(profileFile().c_str(), R_OK) != 0) {
        SCOPED_TRACE("mode 000");
        expectEveryCommandStops("The profile " + profileFile() +
                                    " is not readable (mode 000): fix its mode: chmod 600 " + profileFile(),
                                before);
    }
    ASSERT_EQ(chmod(profileFile().c_str(), 0600), 0);

    if (geteuid() == 0) {
        SCOPED_TRACE("owned by root");
        ASSERT_EQ(chown(profileFile().c_str(), 0, 0), 0);
        expectEveryCommandStops("The profile " + profileFile() + " is owned by root: run `sudo chown $USER " +
                                    profileFile() + "`",
                                before);
        ASSERT_EQ(chown(profileFile().c_str(), kDiver, kDiver), 0);
    }

    const auto pending = parseListing(diver({"pending"}).out);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].state, "pending");
    EXPECT_EQ(diver({"whoami"}).status, 0);
}

// A socket where the profile belongs cannot be opened at all (ENXIO): the
// same as a folder or a pipe.
TEST_F(ProfileTrust, SocketAtTheProfilesPlaceStopsEveryCommand) {
    const int sock = test_socket::bindAt(profileFile(), true);
    ASSERT_GE(sock, 0);
    if (geteuid() == 0) chown(profileFile().c_str(), kDiver, kDiver);
    for (const char* command : {"pending", "whoami", "logout"}) {
        const ProgramResult r = diver({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err, "sorvane-cli: The profile " + profileFile() +
                             " is a socket, not a file: move it out of the way and start again\n")
            << command;
    }
    struct stat st {};
    ASSERT_EQ(lstat(profileFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "logout did not replace it";
    close(sock);
}

// The profile with the entry `name` given the value `value` as written (a
// hand edit: a number, a flag, another text).
std::string edited(const std::string& profile, const std::string& name, const std::string& value) {
    std::istringstream lines(profile);
    std::string out, line;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " = ", 0) == 0) {
            line = name + " = " + value + ";";
            found = true;
        }
        out += line + "\n";
    }
    EXPECT_TRUE(found) << name;
    return out;
}

// A number typed without quotes is read as that number: every kept upload is
// listed, a new one gets the next record, and each is sent once.
TEST_F(ProfileTrust, NumberTypedWithoutQuotesIsReadAsItsValue) {
    login();
    {
        ServiceOffline offline(*service);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(cli({"upload", "--computer", "MARES EMU"}).status, 3);
    }
    std::string profile = readFile(profileFile());
    profile = edited(profile, "maximumNumber", "1");
    profile = edited(profile, "offlineSlot0", "0");
    profile = edited(profile, "maximumNumberOffline", "1L");
    profile = edited(profile, "isPending1", "true");
    writeFile(profileFile(), profile);
    ASSERT_EQ(listing().size(), 2u);
    {
        ServiceOffline offline(*service);
        const ProgramResult third = cli({"upload", "--computer", "MARES EMU"});
        EXPECT_EQ(third.status, 3);
        EXPECT_THAT(third.out, HasSubstr("stored as pending upload 2;"));
    }
    const auto pending = listing();
    ASSERT_EQ(pending.size(), 3u);
    for (const Listed& record : pending)
        EXPECT_EQ(cli({"pending", "send", std::to_string(record.number)}).status, 0) << record.number;
    EXPECT_EQ(service->uploadCount(), 3u);
    for (const Listed& record : listing()) EXPECT_EQ(record.state, "sent");
}

// An entry whose value cannot be told (a flag that is neither "true" nor
// "false", a fraction where a number belongs, a list): the profile is kept
// aside as one that cannot be parsed, never read as if the entry were absent.
TEST_F(ProfileTrust, EntryThatCannotBeToldKeepsTheProfileAside) {
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"isPending0", "\"True\""},
                                                          {"isPending0", "\"yes\""},
                                                          {"maximumNumber", "0.0"},
                                                          {"offlineSlot0", "[ 0 ]"},
                                                          {"maximumNumber", "( \"0\" )"}}) {
        SCOPED_TRACE(name + " = " + value);
        std::filesystem::remove(profileFile());
        login();
        {
            ServiceOffline offline(*service);
            ASSERT_EQ(cli({"upload", "--computer", "MARES EMU"}).status, 3);
        }
        const std::string damaged = edited(readFile(profileFile()), name, value);
        writeFile(profileFile(), damaged);
        const ProgramResult r = cli({"pending"});
        EXPECT_THAT(r.err, HasSubstr("could not be read; it was kept as " + profileFile() + ".bad-"));
        EXPECT_THAT(r.out, IsEmpty());
        std::string kept;
        for (const auto& entry : std::filesystem::directory_iterator(homeFolder())) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(".SorvaneAgent.cfg.bad-", 0) == 0) {
                if (readFile(entry.path()) == damaged) kept = entry.path();
                std::filesystem::remove(entry.path());
            }
        }
        EXPECT_FALSE(kept.empty()) << "kept as it was";
    }
}

// The line of the saved session in the profile.
std::string sessionLine(const std::string& profile) {
    const std::size_t at = profile.find("user_info = ");
    return at == std::string::npos ? std::string() : profile.substr(at, profile.find('\n', at) - at);
}

// A key file of zeros (a move into the keyring ended between overwriting the
// file and removing it) is no key: nothing opens with it and nothing is
// sealed with it; the diver hears what to do.
TEST_F(ProfileTrust, KeyFileOfZerosIsNoKey) {
    login();
    const std::string folder = configFolder() + "/SorvaneAgent/";
    const std::string session = sessionLine(readFile(profileFile()));
    ASSERT_FALSE(session.empty());
    writeFile(folder + "protection.key", std::string(32, '\0'));

    const struct {
        bool note;  // the note that the key is in the keyring
        std::string says;
    } cases[] = {
        {true, "The desktop keyring, which keeps the profile key, does not answer"},
        {false, "The protection key " + folder + "protection.key holds only zeros"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        if (c.note)
            writeFile(folder + "protection.keyring", "the key is in the keyring\n");
        else
            std::filesystem::remove(folder + "protection.keyring");
        const ProgramResult who = cli({"whoami"});
        EXPECT_EQ(who.status, 1);
        EXPECT_THAT(who.err, HasSubstr(c.says));
        const ProgramResult signIn = cli({"login", "--email", kEmail}, kPassword + "\n");
        EXPECT_EQ(signIn.status, 1);
        EXPECT_THAT(signIn.err, HasSubstr("the session could not be saved: " + c.says));
        EXPECT_EQ(sessionLine(readFile(profileFile())), session) << "never sealed under zeros";
        EXPECT_EQ(readFile(folder + "protection.key"), std::string(32, '\0'));
    }
}

// A settings file libconfig refuses as a whole, one it may not open, and a
// refused value: each is said on standard error with its line, and the
// command goes on with the built-in settings.
TEST_F(ProfileTrust, SettingsThatCannotBeReadAreSaid) {
    const std::string folder = configFolder() + "/SorvaneAgent";
    mkdir(folder.c_str(), 0700);
    if (geteuid() == 0) chown(folder.c_str(), kDiver, kDiver);
    const std::string settings = folder + "/settings.cfg";
    const struct {
        std::string content;
        unsigned mode;
        std::string says;
    } cases[] = {
        {"key_store = \"file\";\nconnect_timeout = ;\n", 0600,
         "sorvane-cli: The settings file " + settings +
             " cannot be read: syntax error at line 2; the built-in settings are used\n"},
        {"only_new_dives = true;\nkey_store = \"File\";\n", 0600,
         "sorvane-cli: The settings file " + settings +
             ": 'key_store' at line 2 must be \"auto\", \"keyring\" or \"file\" (the key is left where it "
             "is); "
             "it is left out\n"},
        {"key_store = \"file\";\n", 0,
         "sorvane-cli: The settings file " + settings +
             " cannot be read (Permission denied): the built-in settings are used\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        writeFile(settings, c.content);
        chmod(settings.c_str(), c.mode);
        if (geteuid() == 0) chown(settings.c_str(), kDiver, kDiver);
        if (c.mode == 0 && geteuid() != 0 && access(settings.c_str(), R_OK) == 0) continue;
        const ProgramResult r = diver({"computers"});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.err, StartsWith(c.says));
        EXPECT_EQ(countOf(r.err, "settings file"), 1) << "said once";
        EXPECT_THAT(r.out, HasSubstr("MARES EMU"));
    }
}

}  // namespace
