// The profile's sealing key in the desktop keyring: sorvane-cli against the
// development service, with a keyring of the test's own that comes, goes,
// and is locked; and processes racing to create the key.
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_keyring/KeyringSession.h"
#include "cli_job/CliJobFixture.h"
#include "platform/DataProtection.h"
#include "support/TestPaths.h"

namespace {

using namespace cli_job;
using keyring_test::KeyringSession;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProbe = KEYRING_PROBE;
const char kMares[] = "MARES EMU";
const char kLocked[] = "The desktop keyring is locked: unlock it to use the saved session";

std::string decodeBase64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

class KeyringJob : public CliJob {
protected:
    void SetUp() override {
        const std::string missing = keyring_test::missingPrograms();
        if (!missing.empty()) GTEST_SKIP() << missing;
        CliJob::SetUp();
        session = std::make_unique<KeyringSession>();
        useBus(true);
    }
    void TearDown() override { session.reset(); }

    // The next runs find the test's bus (and its keyring, when started), or no bus at all.
    void useBus(bool bus) {
        extraEnv["DBUS_SESSION_BUS_ADDRESS"] = bus ? session->address() : "";
        extraEnv["XDG_RUNTIME_DIR"] = session->runtime();
        extraEnv["DISPLAY"] = "";
        extraEnv["WAYLAND_DISPLAY"] = "";
    }

    std::string keyFile() const { return configFolder() + "/SorvaneAgent/protection.key"; }
    bool exists(const std::string& path) const { return std::filesystem::exists(path); }

    // One upload kept while the service is away; its record number.
    long keepUpload() {
        ServiceOffline away(*service);
        const ProgramResult r = cli({"upload", "--computer", kMares});
        EXPECT_EQ(r.status, 3) << r.err;
        long number = -1;
        for (const Listed& record : listing())
            if (record.state == "pending") number = record.number;
        EXPECT_GE(number, 0) << transcript;
        return number;
    }
    // The profile entry as stored (for a protected one: its sealed text).
    std::string entry(const std::string& name) const {
        const std::string text = readFile(profileFile());
        const std::size_t at = text.find(name + " = \"");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + name.size() + 4;
        return text.substr(from, text.find('"', from) - from);
    }

    std::unique_ptr<KeyringSession> session;
};

// With a keyring from the start, the key never touches the disk, and the
// session and a kept upload's token open in every later process, also after
// the keyring's daemon was started anew (the next desktop login).
TEST_F(KeyringJob, NewProfileKeepsItsKeyInTheKeyringOnly) {
    session->startKeyring();
    login();
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(decodeBase64(session->storedKey()).size(), 32u);
    EXPECT_EQ(session->keyItems(), 1);
    const long number = keepUpload();
    EXPECT_FALSE(exists(keyFile()));

    session->stopKeyring();
    session->startKeyring();
    const ProgramResult who = cli({"whoami"});
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_THAT(who.out, HasSubstr("nickname\tann\n"));
    const ProgramResult sent = cli({"pending", "send", std::to_string(number)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service->uploadCount(), 1u);
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(session->keyItems(), 1);
}

// Made where no bus exists (the key file, private), the profile meets a
// keyring later: the key moves into it, the file goes, and the kept upload is
// sent with its own token (signed out meanwhile, so no saved session could
// stand in for it).
TEST_F(KeyringJob, KeyFileMovesIntoAKeyringThatAppears) {
    useBus(false);
    login();
    ASSERT_TRUE(exists(keyFile()));
    struct stat st {};
    ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string fileKey = readFile(keyFile());
    const long number = keepUpload();
    ASSERT_EQ(cli({"logout"}).status, 0);

    session->startKeyring();
    useBus(true);
    const ProgramResult sent = cli({"pending", "send", std::to_string(number)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service->uploadCount(), 1u);
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(decodeBase64(session->storedKey()), fileKey);
    // The signed-out session ("{}", sealed with the file's key) opens too.
    const ProgramResult who = cli({"whoami"});
    EXPECT_EQ(who.status, 1);
    EXPECT_EQ(who.err, "Not signed in\n");

    login();
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(cli({"whoami"}).status, 0);

    // Once the key is in the keyring, neither a missing bus nor the setting
    // "file" makes a new key file, which would leave the session unreadable.
    useBus(false);
    const ProgramResult noBus = cli({"whoami"});
    EXPECT_EQ(noBus.status, 1);
    EXPECT_THAT(noBus.err, HasSubstr("The desktop keyring, which keeps the profile key, does not answer"));
    useBus(true);
    extraEnv["SORVANE_KEY_STORE"] = "file";
    const ProgramResult fileOnly = cli({"whoami"});
    EXPECT_EQ(fileOnly.status, 1);
    EXPECT_THAT(fileOnly.err, HasSubstr("the setting key_store is file"));
    EXPECT_FALSE(exists(keyFile()));
    extraEnv.erase("SORVANE_KEY_STORE");
    EXPECT_EQ(cli({"whoami"}).status, 0);
}

// A keyring started without unlocking (a prompt nobody answers): the diver is
// told, nothing is sealed anew, no key file appears and no entry changes;
// once the keyring is unlocked, the session and the kept upload are there.
TEST_F(KeyringJob, LockedKeyringLosesNothing) {
    session->startKeyring();
    login();
    const long number = keepUpload();
    const std::string userInfo = entry("user_info");
    ASSERT_FALSE(userInfo.empty());

    session->stopKeyring();
    session->startKeyring(false);
    const ProgramResult who = cli({"whoami"});
    EXPECT_EQ(who.status, 1);
    EXPECT_THAT(who.err, HasSubstr(kLocked));
    const ProgramResult send = cli({"pending", "send", std::to_string(number)});
    EXPECT_EQ(send.status, 1);
    EXPECT_THAT(send.err, HasSubstr("stays pending: " + std::string(kLocked)));
    EXPECT_THAT(send.err, Not(HasSubstr("changed or is damaged")));
    const ProgramResult upload = cli({"upload", "--computer", kMares});
    EXPECT_EQ(upload.status, 1);
    EXPECT_THAT(upload.err, HasSubstr(kLocked));
    // Signing in works at the service, but the session cannot be sealed.
    const ProgramResult again = cli({"login", "--email", kEmail}, kPassword + "\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("could not be saved: " + std::string(kLocked)));
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(entry("user_info"), userInfo);
    EXPECT_EQ(service->uploadCount(), 0u);
    const auto records = listing();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "pending");

    session->stopKeyring();
    session->startKeyring();
    EXPECT_EQ(cli({"whoami"}).status, 0);
    const ProgramResult sent = cli({"pending", "send", std::to_string(number)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(service->uploadCount(), 1u);
    EXPECT_FALSE(exists(keyFile()));
}

// Processes that meet no key all end up with the one key in the keyring, and
// every text any of them sealed opens.
TEST_F(KeyringJob, ProcessesRacingForTheFirstKeyShareOne) {
    session->startKeyring();
    const int kProcesses = 5;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        session->clearKey();
        extraEnv["XDG_CONFIG_HOME"] = root.file("race" + std::to_string(round));
        const std::string gate = root.file("gate" + std::to_string(round));
        std::vector<std::unique_ptr<Child>> racers;
        for (int i = 0; i < kProcesses; ++i)
            racers.push_back(std::make_unique<Child>(
                kProbe,
                std::vector<std::string>{"seal", "n", "x" + std::to_string(i),
                                         root.file("blob" + std::to_string(i)), gate},
                env()));
        writeFile(gate, "");
        for (auto& racer : racers) {
            const ProgramResult r = racer->wait();
            ASSERT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(session->keyItems(), 1);
        EXPECT_FALSE(exists(extraEnv["XDG_CONFIG_HOME"] + "/SorvaneAgent/protection.key"));
        for (int i = 0; i < kProcesses; ++i) {
            const ProgramResult opened =
                runProgram(kProbe, {"open", "n", root.file("blob" + std::to_string(i))}, env());
            EXPECT_EQ(opened.out, "x" + std::to_string(i)) << opened.err;
        }
    }
}

// Where the key goes for each setting, with and without a keyring on the bus.
TEST_F(KeyringJob, SettingChoosesTheStore) {
    struct Case {
        const char* setting;
        bool bus;
        bool sealed;
        bool inFile;
        bool inKeyring;
        const char* problem;  // on standard error when nothing is sealed
    } const cases[] = {
        {"auto", true, true, false, true, ""},
        {"auto", false, true, true, false, ""},
        {"file", true, true, true, false, ""},
        {"keyring", true, true, false, true, ""},
        {"keyring", false, false, false, false, "does not answer"},
    };
    session->startKeyring();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + (c.bus ? " with a keyring" : " without a bus"));
        session->clearKey();
        const std::string config = root.file("config" + std::to_string(++n));
        extraEnv["XDG_CONFIG_HOME"] = config;
        extraEnv["SORVANE_KEY_STORE"] = c.setting;
        useBus(c.bus);
        std::filesystem::remove(profileFile());
        const ProgramResult r = cli({"login", "--email", kEmail}, kPassword + "\n");
        EXPECT_EQ(r.status, c.sealed ? 0 : 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.problem));
        EXPECT_EQ(exists(config + "/SorvaneAgent/protection.key"), c.inFile);
        EXPECT_EQ(!session->storedKey().empty(), c.inKeyring);
    }
}

// key_store = "file" lost to a settings file libconfig refuses, or a value
// misspelt: the key file stays where it is when a keyring appears, and the
// diver hears why the setting was not taken.
TEST_F(KeyringJob, SettingThatCannotBeReadNeverMovesTheKey) {
    useBus(false);
    extraEnv.erase("SORVANE_KEY_STORE");
    const std::string settings = configFolder() + "/SorvaneAgent/settings.cfg";
    login();
    ASSERT_TRUE(exists(keyFile()));
    const std::string fileKey = readFile(keyFile());
    session->startKeyring();
    useBus(true);
    const struct {
        const char* content;
        const char* says;
    } cases[] = {
        {"key_store = \"file\";\nconnect_timeout = ;\n", "cannot be read: syntax error at line 2"},
        {"key_store = \"File\";\n", "'key_store' at line 1 must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(settings, c.content);
        const ProgramResult who = cli({"whoami"});
        EXPECT_EQ(who.status, 0) << who.err;
        EXPECT_THAT(who.err, HasSubstr(c.says));
        EXPECT_EQ(readFile(keyFile()), fileKey) << "left where it is";
        EXPECT_TRUE(session->storedKey().empty()) << "never moved into the keyring";
    }
    // Said plainly, the choice is followed again: auto moves it.
    writeFile(settings, "key_store = \"auto\";\n");
    ASSERT_EQ(cli({"whoami"}).status, 0);
    EXPECT_FALSE(exists(keyFile()));
    EXPECT_EQ(decodeBase64(session->storedKey()), fileKey);
}

}  // namespace
