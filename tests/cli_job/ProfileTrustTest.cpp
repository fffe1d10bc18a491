// What the agent does with a profile, a key or settings it cannot trust,
// through sorvane-cli against the development service: a profile it may not
// open, entries of the wrong type, a key file of zeros, a settings file that
// cannot be read. Nothing is ever read as missing and then written over.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli_job/CliJobFixture.h"
#include "support/UnixSocket.h"

namespace {

using namespace cli_job;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The diver's own user: as root the programs run as "nobody" through
// setpriv, so that file modes hold for them; otherwise as the test's user.
constexpr uid_t kDiver = 65534;

class ProfileTrust : public CliJob {
protected:
    void SetUp() override {
        CliJob::SetUp();
        if (geteuid() == 0) {
            chmod(root.path().c_str(), 0711);
            for (const std::string& folder : {homeFolder(), configFolder()}) chown(folder.c_str(), kDiver, kDiver);
        }
    }

    ProgramResult diver(const std::vector<std::string>& args, const std::string& input = "") {
        if (geteuid() != 0) return cli(args, input);
        std::vector<std::string> all = {"--reuid=" + std::to_string(kDiver), "--regid=" + std::to_string(kDiver),
                                        "--clear-groups", kCli};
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
        expectEveryCommandStops("The profile " + profileFile() + " is not readable (mode 000): fix its mode: chmod 600 " +
                                    profileFile(),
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

}  // namespace
