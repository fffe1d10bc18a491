/*
 * Exercises ProfileStore and the platform file and sealing helpers, giving each test a private
 * home and configuration folder. Plain entries go into the profile file in the home folder, in
 * libconfig syntax and with mode 0600; a damaged or unreadable profile is kept aside beside it.
 * Protected entries are sealed with a 32-byte key file in the configuration folder and stored as
 * hex pairs. Writers in threads or forked processes share the profile through a lock file next to
 * it. Forked children end with _exit, so they run no exit handlers or test teardown, and report
 * only through their exit status and the files they leave.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <libconfig.h++>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"

namespace fs = std::filesystem;
using namespace profile_keys;
using ::testing::HasSubstr;

namespace {

// A missing file makes the stream fail, so the result is an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Lower-case hexadecimal pairs, each followed by one blank.
bool isHexPairs(const std::string& text) {
    // Each byte takes three characters, so "7b 7d " passes, while "7b 7d" (no final blank) or
    // upper-case digits fail.
    if (text.empty() || text.size() % 3 != 0) return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t i = 0; i < text.size(); i += 3)
        if (!hex(text[i]) || !hex(text[i + 1]) || text[i + 2] != ' ') return false;
    return true;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed gives 0xffff, which the 07777 mask never yields, so a missing
    // file fails a mode check instead of passing as 0.
    if (stat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// Each test gets its own home and configuration folder and an empty profile.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and afterwards
        // holds the folder's name.
        std::string pattern = (fs::temp_directory_path() / "sv-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ + "/home";
        fs::create_directory(home_);
        setenv("HOME", home_.c_str(), 1);
        useConfigFolder("config");
        ProfileStore::current().load();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Switches to another user's private configuration folder (another key).
    void useConfigFolder(const std::string& name) {
        // Only XDG_CONFIG_HOME changes and the profile in HOME stays, so entries sealed before the
        // switch are read with the new folder's key.
        const std::string folder = root_ + "/" + name;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        fs::create_directories(folder);
    }
    std::string keyFile(const std::string& name = "config") const {
        return root_ + "/" + name + "/SorvaneAgent/protection.key";
    }
    std::string profilePath() const { return home_ + "/.SorvaneAgent.cfg"; }

    std::string root_;
    std::string home_;
};

TEST_F(ProfileTest, FoldersAndFileName) {
    EXPECT_EQ(SorvaneAgent::AppName(), "SorvaneAgent");
    // homeFolder ends with '/', and exeFolder is the folder of the running binary as
    // /proc/self/exe names it.
    EXPECT_EQ(SorvaneAgent::homeFolder(), home_ + "/");
    EXPECT_EQ(SorvaneAgent::configFile(), profilePath());
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(SorvaneAgent::exeFolder(), exe.substr(0, exe.rfind('/')));
}

TEST_F(ProfileTest, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
    ASSERT_FALSE(fs::exists(profilePath()));
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "");
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "");

    ProfileStore::current().write(kLoginEmail, "diver@example.com");
    // A single setting with a quoted string, in a file readable only by its owner.
    EXPECT_EQ(readFile(profilePath()), "login_email = \"diver@example.com\";\n");
    EXPECT_EQ(modeOf(profilePath()), 0600u);
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "diver@example.com");
}

std::vector<std::string> setAsideFiles(const std::string& home) {
    std::vector<std::string> found;
    // rfind from position 0 can match only at the start, which makes this a starts-with test.
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.path().filename().string().rfind(".SorvaneAgent.cfg.bad-", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

TEST_F(ProfileTest, DamagedFileIsKeptAsideAndANewProfileStarted) {
    const std::string damaged = "login_email = \"old@example.com\";\nbroken = ;\n";
    writeFile(profilePath(), damaged);
    // The damaged file is readable by others on purpose, because the copy kept aside must still
    // come out as 0600.
    chmod(profilePath().c_str(), 0644);
    Logger::clear();
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "");

    const auto kept = setAsideFiles(home_);
    ASSERT_EQ(kept.size(), 1u);
    // ".SorvaneAgent.cfg.bad-YYYYMMDD-HHMMSS"
    const std::string name = fs::path(kept[0]).filename().string();
    // The date and time come to 8 digits, '-' and 6 digits: 15 characters after the prefix.
    EXPECT_EQ(name.size(), std::string(".SorvaneAgent.cfg.bad-").size() + 15) << name;
    EXPECT_EQ(readFile(kept[0]), damaged);
    EXPECT_EQ(modeOf(kept[0]), 0600u);
    EXPECT_NE(Logger::toString().find("was kept as " + kept[0]), std::string::npos) << Logger::toString();
    // takeSetAside hands the list over once, and a second call finds it empty.
    EXPECT_EQ(ProfileStore::current().takeSetAside(), std::vector<std::string>{kept[0]});
    EXPECT_TRUE(ProfileStore::current().takeSetAside().empty());

    ProfileStore::current().write(kDiveComputerMake, "Suunto");
    // The new profile holds only the new entry; the e-mail from the damaged file is not carried
    // over.
    EXPECT_EQ(readFile(profilePath()), "dive_computer_make = \"Suunto\";\n");
    EXPECT_EQ(readFile(kept[0]), damaged);

    // Damaged again while running (a hand edit): kept aside beside the first.
    writeFile(profilePath(), "}");
    // The write reads the file again first, finds it unparsable and sets it aside as well.
    ProfileStore::current().write(kDiveComputerMake, "Mares");
    EXPECT_EQ(setAsideFiles(home_).size(), 2u);
    EXPECT_EQ(readFile(profilePath()), "dive_computer_make = \"Mares\";\n");
}

// Nothing needs loading first: the first operation reads the file, and a file
// changed by someone else is read again before it is written.
TEST_F(ProfileTest, WriteKeepsEntriesItDidNotLoadYet) {
    writeFile(profilePath(), "login_email = \"a@b.c\";\nmaximumNumber = \"3\";\n");
    // The store has not read this file yet, and the write still keeps its two entries.
    ProfileStore::current().write(kDiveComputerPort, "/dev/ttyUSB0");
    EXPECT_EQ(readFile(profilePath()),
              "login_email = \"a@b.c\";\nmaximumNumber = \"3\";\ndive_computer_port = \"/dev/ttyUSB0\";\n");
    // The file is replaced behind the store's back; the next read sees the new e-mail and no
    // longer sees the port.
    writeFile(profilePath(), "login_email = \"x@y.z\";\n");
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "x@y.z");
    EXPECT_EQ(ProfileStore::current().read(kDiveComputerPort), "");
}

TEST_F(ProfileTest, EditWritesOnceAndAnExceptionDropsIt) {
    ProfileStore::current().write(kLoginEmail, "a@b.c");
    const auto before = platform::stampOf(profilePath());
    EXPECT_TRUE(
        ProfileStore::current().edit([](ProfileStore::Edit& e) { EXPECT_EQ(e.read(kLoginEmail), "a@b.c"); }));
    EXPECT_EQ(platform::stampOf(profilePath()), before) << "nothing changed: nothing written";
    // The exception leaves edit uncaught and drops the half-made change, both in memory and in the
    // file.
    EXPECT_THROW(ProfileStore::current().edit([](ProfileStore::Edit& e) {
        e.write(kLoginEmail, "changed");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "a@b.c");
    EXPECT_EQ(readFile(profilePath()), "login_email = \"a@b.c\";\n");
}

// Several processes of the user (the tray, command-line runs) write the same
// profile; none may lose another's entries.
TEST_F(ProfileTest, ProcessesWritingInterleavedLoseNothing) {
    // Three forked writers each make 60 numbered entries plus their own Last entry. Each child
    // checks that its final Last is 59 and reports the result through its exit status.
    constexpr int kWrites = 60;
    std::vector<pid_t> children;
    for (const std::string prefix : {"first", "second", "third"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < kWrites; ++i) {
                ProfileStore::current().write(prefix + std::to_string(i),
                                              prefix + "-value-" + std::to_string(i));
                ProfileStore::current().write(prefix + "Last", std::to_string(i));
            }
            _exit(ProfileStore::current().read(prefix + "Last") == std::to_string(kWrites - 1) ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const std::string prefix : {"first", "second", "third"}) {
        EXPECT_EQ(ProfileStore::current().read(prefix + "Last"), std::to_string(kWrites - 1));
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(ProfileStore::current().read(prefix + std::to_string(i)),
                      prefix + "-value-" + std::to_string(i))
                << prefix << i;
    }
    // The lock file stays behind after the writers end.
    EXPECT_TRUE(fs::exists(profilePath() + ".lock"));
}

// Typed by hand without quotes: a number or a flag reads as its value, and a
// write makes it text again. Anything else is kept aside with the file.
TEST_F(ProfileTest, NumberOrFlagTypedByHandReadsAsItsValue) {
    // 5, 7L (libconfig's long form) and true are an unquoted number, long and flag.
    const std::string content =
        "maximumNumber = 5;\nmaximumNumberOffline = 7L;\nisPending0 = true;\n"
        "login_email = \"a@b.c\";\n";
    ProfileStore::current().takeSetAside();  // those of earlier tests
    writeFile(profilePath(), content);
    ProfileStore::current().load();
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "a@b.c");
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumber), "5");
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "7");
    EXPECT_EQ(ProfileStore::current().read("isPending0"), "true");
    EXPECT_TRUE(ProfileStore::current().takeSetAside().empty());

    // Writing an entry quotes only that entry; the untouched maximumNumberOffline is still
    // unquoted in the file.
    ProfileStore::current().write(kMaximumNumber, "6");
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumber), "6");
    EXPECT_THAT(readFile(profilePath()), HasSubstr("maximumNumber = \"6\";"));
    EXPECT_THAT(readFile(profilePath()), HasSubstr("maximumNumberOffline = 7"));
}

TEST_F(ProfileTest, EntryThatCannotBeToldIsKeptAsideWithTheFile) {
    // 5.5 is a float, neither text, number nor flag. The whole file goes aside, so even the valid
    // login_email reads empty.
    const std::string content = "maximumNumber = 5.5;\nlogin_email = \"a@b.c\";\n";
    ProfileStore::current().takeSetAside();  // those of earlier tests
    writeFile(profilePath(), content);
    ProfileStore::current().load();
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "");
    const std::vector<std::string> kept = ProfileStore::current().takeSetAside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), content);
}

TEST_F(ProfileTest, InvalidNameChangesNothing) {
    ProfileStore::current().write(kLoginEmail, "a@b.c");
    const std::string before = readFile(profilePath());
    // An empty name, a leading digit, a blank, a dot and a name carrying quotes and '=' are all
    // refused; the file's bytes stay the same.
    for (const char* name : {"", "1abc", "a b", "a.b", "x\";evil=\"1"}) {
        ProfileStore::current().write(name, "value");
        EXPECT_EQ(ProfileStore::current().read(name), "") << name;
    }
    EXPECT_EQ(readFile(profilePath()), before);
}

TEST_F(ProfileTest, SameNameTwiceKeepsOneEntryWithTheSecondValue) {
    ProfileStore::current().write(kDiveComputerPort, "/dev/ttyUSB0");
    ProfileStore::current().write(kSelectPortManual, "1");
    ProfileStore::current().write(kDiveComputerPort, "/dev/ttyUSB1");
    // The second write to dive_computer_port replaces its value where it stands, ahead of
    // select_port_manual, instead of adding a duplicate.
    EXPECT_EQ(readFile(profilePath()),
              "dive_computer_port = \"/dev/ttyUSB1\";\nselect_port_manual = \"1\";\n");
}

TEST_F(ProfileTest, ValuesSurviveTheFileUnchanged) {
    // These values cover quotes and backslashes, line breaks, control bytes, multi-byte UTF-8,
    // 100000 bytes of text and printf directives that must stay literal.
    const std::vector<std::string> values = {
        "",
        "plain",
        "quote \" backslash \\ end",
        "line one\nline two\r\n\ttabbed",
        "\x01\x1f control bytes",
        "Ústí nad Labem – 水深 – 🐠",
        "<dives><dive number=\"1\">&amp;</dive></dives>\n" + std::string(100000, 'x'),
        "%s%n%d",
    };
    for (std::size_t i = 0; i < values.size(); ++i)
        ProfileStore::current().write(numberedKey(kLogFormSend, static_cast<long>(i)), values[i]);
    // Reloading from disk makes the check cover the file's escaping, not only the copy in memory.
    ProfileStore::current().load();
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(ProfileStore::current().read(numberedKey(kLogFormSend, static_cast<long>(i))), values[i])
            << i;
}

TEST_F(ProfileTest, NumberedKeys) {
    // The number is appended in decimal with no separator; base names keep their own underscores,
    // as in auth_token0.
    EXPECT_EQ(numberedKey(kIsPending, 3), "isPending3");
    EXPECT_EQ(numberedKey(kAuthToken, 0), "auth_token0");
    EXPECT_EQ(numberedKey(kCompletionURL, 12), "completionURL12");
}

TEST_F(ProfileTest, ProtectedRoundTrip) {
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    // read() returns the stored form without opening it, so it shows the hex pairs, while
    // readSecure opens them.
    const std::string stored = ProfileStore::current().read(kUserInfo);
    EXPECT_TRUE(isHexPairs(stored)) << stored;
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "{}");

    const std::string secret = R"({"token":"secret-token-4711","user":"Ann"})";
    ProfileStore::current().writeSecure(kUserInfo, secret);
    ProfileStore::current().writeSecure(numberedKey(kAuthToken, 2), "tok");
    ProfileStore::current().load();
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), secret);
    EXPECT_EQ(ProfileStore::current().readSecure(numberedKey(kAuthToken, 2)), "tok");
    EXPECT_EQ(readFile(profilePath()).find("secret-token-4711"), std::string::npos);

    // The first seal created the key: a 32-byte file with mode 0600 in a folder with mode 0700.
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    EXPECT_EQ(modeOf(root_ + "/config/SorvaneAgent"), 0700u);
}

TEST_F(ProfileTest, SameValueProtectsDifferentlyEachTime) {
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    const std::string first = ProfileStore::current().read(kUserInfo);
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    // Sealing the same text twice stores different texts, which fits a fresh nonce in every sealed
    // form (see the layout counted in TamperedEntryReadsEmpty).
    EXPECT_NE(ProfileStore::current().read(kUserInfo), first);
}

TEST_F(ProfileTest, HexTextIsReadAsNumbersSeparatedByWhiteSpace) {
    ProfileStore::current().writeSecure(kUserInfo, "{\"a\":1}");
    std::string stored = ProfileStore::current().read(kUserInfo);
    // Upper case, other blanks, no trailing blank and trailing junk still read.
    for (char& c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string relaxed;
    // For example, "7B 22 41 " becomes "7B  22\n\t41  ": even-numbered pairs end in two blanks and
    // odd-numbered ones in a newline and a tab, with "zz 12" appended after the last pair.
    for (std::size_t i = 0; i < stored.size(); i += 3)
        relaxed += stored.substr(i, 2) + ((i / 3) % 2 ? "\n\t" : "  ");
    relaxed += "zz 12";
    ProfileStore::current().write(kUserInfo, relaxed);
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "{\"a\":1}");
}

TEST_F(ProfileTest, EntryProtectedWithAnotherUsersKeyReadsEmpty) {
    ProfileStore::current().writeSecure(kUserInfo, "{\"token\":\"abc\"}");
    ASSERT_EQ(ProfileStore::current().readSecure(kUserInfo), "{\"token\":\"abc\"}");
    // The new folder has no key, so reading creates one there, and the entry sealed with the first
    // key no longer opens.
    useConfigFolder("other-user");
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "");
    EXPECT_TRUE(fs::exists(keyFile("other-user")));
    EXPECT_NE(readFile(keyFile("other-user")), readFile(keyFile()));
}

TEST_F(ProfileTest, EntryCopiedUnderAnotherNameReadsEmpty) {
    ProfileStore::current().writeSecure(numberedKey(kAuthToken, 1), "token-one");
    // The entry is copied verbatim from auth_token1 to auth_token2, yet it opens only under
    // auth_token1, so the sealed text is bound to its name.
    ProfileStore::current().write(numberedKey(kAuthToken, 2),
                                  ProfileStore::current().read(numberedKey(kAuthToken, 1)));
    EXPECT_EQ(ProfileStore::current().readSecure(numberedKey(kAuthToken, 1)), "token-one");
    EXPECT_EQ(ProfileStore::current().readSecure(numberedKey(kAuthToken, 2)), "");
}

TEST_F(ProfileTest, TamperedEntryReadsEmpty) {
    ProfileStore::current().writeSecure(kUserInfo, "{\"token\":\"abc\"}");
    const std::string good = ProfileStore::current().read(kUserInfo);
    const std::size_t pairs = good.size() / 3;
    // The sealed form has 44 pairs: 1 version byte, 12 nonce bytes, 15 bytes of cipher text for
    // the 15 characters of {"token":"abc"}, and a 16-byte tag.
    ASSERT_EQ(pairs, 1u + 12u + 15u + 16u);
    // One flipped bit in the version, the nonce, the cipher text and the tag;
    // then a cut-off tag, an extra byte, and only the header.
    std::vector<std::string> altered;
    // Pairs 0, 5, 20 and 43 fall in the version, nonce, cipher text and tag. The second hex digit
    // becomes '1' if it was '0' and '0' otherwise, so the byte always changes.
    for (std::size_t pair : {std::size_t{0}, std::size_t{5}, std::size_t{20}, pairs - 1}) {
        std::string text = good;
        char& digit = text[pair * 3 + 1];
        digit = digit == '0' ? '1' : '0';
        altered.push_back(text);
    }
    // These add 43 pairs (tag cut short), 45 pairs (one byte extra), 13 pairs (version and nonce
    // only) and an unreadable pair in front.
    altered.push_back(good.substr(0, good.size() - 3));
    altered.push_back(good + "00 ");
    altered.push_back(good.substr(0, 13 * 3));
    altered.push_back("zz " + good);
    for (std::size_t i = 0; i < altered.size(); ++i) {
        ProfileStore::current().write(kUserInfo, altered[i]);
        EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "") << i;
    }
    // Written back unchanged, the original opens again, so none of the failed reads touched the
    // key.
    ProfileStore::current().write(kUserInfo, good);
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "{\"token\":\"abc\"}");
}

TEST_F(ProfileTest, UnusableKeyFileIsNeverReplaced) {
    fs::create_directories(root_ + "/config/SorvaneAgent");
    // A 5-byte key file is not a 32-byte key: sealing stores nothing, and the file keeps its
    // content.
    writeFile(keyFile(), "short");
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    EXPECT_EQ(ProfileStore::current().read(kUserInfo), "");
    EXPECT_EQ(readFile(keyFile()), "short");
}

TEST_F(ProfileTest, ThreadsRacingForTheFirstKeyShareOne) {
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&blobs, i] { blobs[i] = platform::protectData("x", "n").value_or(""); });
    for (auto& t : threads) t.join();
    for (const auto& blob : blobs) EXPECT_EQ(platform::unprotectData(blob, "n").value_or("?"), "x");
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
}

// Processes that meet no key yet all end up with the one the winner wrote.
TEST_F(ProfileTest, ProcessesRacingForTheFirstKeyShareOne) {
    // A fresh configuration folder each round means no key exists, so all six children meet the
    // missing key together.
    for (int round = 0; round < 15; ++round) {
        useConfigFolder("race" + std::to_string(round));
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child must close its own write end, or its read could never see end of file.
                // The read returns once the parent closes the last write end, which releases every
                // child at once.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);  // all start together
                const auto blob = platform::protectData("x" + std::to_string(i), "n");
                if (blob) writeFile(root_ + "/blob" + std::to_string(i), *blob);
                _exit(blob ? 0 : 1);
            }
            children.push_back(child);
        }
        close(gate[0]);
        close(gate[1]);
        int failed = 0;
        for (const pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        ASSERT_EQ(failed, 0) << "round " << round;
        // Every blob opens with the one key left on disk.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(
                platform::unprotectData(readFile(root_ + "/blob" + std::to_string(i)), "n").value_or("?"),
                "x" + std::to_string(i))
                << "round " << round;
    }
}

TEST_F(ProfileTest, KeyFileOthersCanReadIsMadePrivate) {
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    // The key file is widened to 0644 after it exists. The next read still opens the entry,
    // narrows the file back to 0600 and logs the old mode.
    ASSERT_EQ(chmod(keyFile().c_str(), 0644), 0);
    Logger::clear();
    EXPECT_EQ(ProfileStore::current().readSecure(kUserInfo), "{}");
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_NE(Logger::toString().find("could be read by other users (mode 644); it is now 0600"),
              std::string::npos)
        << Logger::toString();
}

TEST_F(ProfileTest, ProtectedFormIsRecognised) {
    ProfileStore::current().writeSecure(kUserInfo, "{}");
    const std::string sealed = ProfileStore::current().read(kUserInfo);
    // Recognition goes by form alone: a sealed text with one digit changed still counts, while
    // empty text, a plain token, 32 hex digits without blanks and three pairs do not.
    EXPECT_TRUE(ProfileStore::isProtectedText(sealed));
    std::string altered = sealed;
    altered[sealed.size() - 2] = altered[sealed.size() - 2] == '0' ? '1' : '0';
    EXPECT_TRUE(ProfileStore::isProtectedText(altered)) << "damaged, but still in the protected form";
    for (const char* plain : {"", "plain-token", "0123456789abcdef0123456789abcdef", "01 02 03 "})
        EXPECT_FALSE(ProfileStore::isProtectedText(plain)) << plain;
}

TEST_F(ProfileTest, TwoThreadsWritingLoseNothing) {
    constexpr int kWrites = 40;
    auto writer = [](const std::string& prefix) {
        for (int i = 0; i < kWrites; ++i) {
            ProfileStore::current().write(prefix + std::to_string(i), prefix + "-value-" + std::to_string(i));
            ProfileStore::current().write(prefix + "Last", std::to_string(i));
            // Each thread reads its own Last entry straight after writing it, so a write lost to
            // the other thread shows at once, before the final check.
            if (ProfileStore::current().read(prefix + "Last") != std::to_string(i))
                ADD_FAILURE() << prefix << i;
        }
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();

    ProfileStore::current().load();
    for (const std::string prefix : {"first", "second"}) {
        EXPECT_EQ(ProfileStore::current().read(prefix + "Last"), std::to_string(kWrites - 1));
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(ProfileStore::current().read(prefix + std::to_string(i)),
                      prefix + "-value-" + std::to_string(i));
    }
}

// A writer killed at a random moment leaves the previous profile or the new
// one, complete, never a cut-off or empty file.
TEST_F(ProfileTest, AnythingButAFileWhereTheProfileBelongsIsRefused) {
    // A folder and a named pipe are each put where the profile belongs. Opening the pipe for
    // reading would block with no writer, so load must report it instead.
    const struct {
        const char* kind;
        std::function<int(const std::string&)> make;
    } cases[] = {
        {"a folder", [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
        {"a named pipe", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(c.make(profilePath()), 0);
        ProfileStore::current().load();  // a pipe must not block it
        const std::string problem = ProfileStore::current().problem();
        EXPECT_EQ(problem, "The profile " + profilePath() + " is " + c.kind +
                               ", not a file: move it out of the way and start again");
        EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "");
        // The edit is refused, lastError repeats problem(), and the refused value is not kept in
        // memory either.
        EXPECT_FALSE(ProfileStore::current().edit(
            [](ProfileStore::Edit& edit) { edit.write(kLoginEmail, "diver@example.com"); }));
        EXPECT_EQ(ProfileStore::current().lastError(), problem);
        EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "");
        fs::remove(profilePath());
        // Once the path is free, problem() clears and an edit works again; the file it creates is
        // removed before the next case.
        EXPECT_EQ(ProfileStore::current().problem(), "");
        EXPECT_TRUE(ProfileStore::current().edit(
            [](ProfileStore::Edit& edit) { edit.write(kLoginEmail, "diver@example.com"); }));
        fs::remove(profilePath());
    }
}

TEST_F(ProfileTest, EditThatCannotTakeTheLockIsRefusedAndDropped) {
    ProfileStore::current().write(kLoginEmail, "diver@example.com");
    const std::string lock = profilePath() + ".lock";
    fs::remove(lock);
    // The lock file left by the earlier write is replaced by a folder of the same name, so the
    // edit cannot take the lock.
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    EXPECT_FALSE(ProfileStore::current().edit(
        [](ProfileStore::Edit& edit) { edit.write(kLoginEmail, "other@example.com"); }));
    EXPECT_EQ(ProfileStore::current().lastError(), "The profile cannot be changed: the lock file " + lock +
                                                       " cannot be used: it is a folder: remove it");
    // Not kept in memory either: nothing reports as done what the file does not hold.
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "diver@example.com");
    fs::remove(lock);
    // With the folder gone, an edit of another entry succeeds and clears lastError, and the
    // refused e-mail never appears.
    EXPECT_TRUE(ProfileStore::current().edit([](ProfileStore::Edit& edit) { edit.write("other", "1"); }));
    EXPECT_EQ(ProfileStore::current().lastError(), "");
    EXPECT_EQ(ProfileStore::current().read(kLoginEmail), "diver@example.com");
}

TEST_F(ProfileTest, TemporaryFilesOfEndedWritersGoAtTheNextEdit) {
    ProfileStore::current().write(kLoginEmail, "diver@example.com");
    const std::string leftover = profilePath() + ".tmp.Ab3xYz";
    const std::string unrelated = profilePath() + ".tmp.notours";
    writeFile(leftover, std::string(4096, 'x'));
    writeFile(unrelated, "keep");
    // Both names carry the profile's ".tmp." prefix, but the next write removes only the leftover
    // and leaves the other name alone.
    ProfileStore::current().write("other", "1");
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(ProfileTest, WriterKilledMidWriteLeavesOldOrNewFile) {
    constexpr std::size_t kSize = 512 * 1024;
    // The payload is 512 KiB plus "|end", so a cut-off write would show as a short value or a
    // missing end.
    const auto payload = [](char c) { return std::string(kSize, c) + "|end"; };
    ProfileStore::current().write("payload", payload('0'));
    ProfileStore::current().write(kLoginEmail, "diver@example.com");

    // The fixed seed makes the kill delays, 1 to 30 ms, the same on every run.
    std::mt19937 random(4711);
    int killedWhileRunning = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never stops on its own; each pass writes the payload in the next letter,
            // from 'a' to 'z' and round again.
            for (char c = 'a';; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
                ProfileStore::current().write("payload", payload(c));
        }
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 30000)(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) ++killedWhileRunning;

        libconfig::Config conf;
        ASSERT_NO_THROW(conf.readFile(profilePath().c_str())) << "round " << round;
        std::string value;
        ASSERT_TRUE(conf.lookupValue("payload", value)) << "round " << round;
        // After each kill the file must parse, and the payload must have full length and a single
        // letter throughout, whichever write produced it.
        ASSERT_EQ(value.size(), kSize + 4) << "round " << round;
        EXPECT_EQ(value, payload(value[0])) << "round " << round;
        std::string email;
        EXPECT_TRUE(conf.lookupValue("login_email", email) && email == "diver@example.com");
        EXPECT_EQ(modeOf(profilePath()), 0600u);
    }
    // Every child must have died by the signal rather than exited, so each round really
    // interrupted a writer.
    EXPECT_EQ(killedWhileRunning, 12);
}

TEST(AtomicFileTest, ReplaceKeepsOldFileWhenFillingFails) {
    std::string pattern = (fs::temp_directory_path() / "sv-atomic-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string path = pattern + "/file";
    ASSERT_TRUE(platform::replaceFile(path, std::string("old")));
    std::string error;
    // The filler returns false, so replaceFile fails, reports an error and keeps the old text; the
    // folder still holds only that one file, with no temporary file left.
    EXPECT_FALSE(platform::replaceFile(
        path,
        [](std::FILE* f) {
            std::fputs("partial", f);
            return false;
        },
        0600, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(pattern), fs::directory_iterator()), 1);

    bool exists = false;
    // createFile never overwrites: on an existing path it fails and sets exists, while on a new
    // path it writes the text with the mode given.
    EXPECT_FALSE(platform::createFile(path, "new", 0600, &exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(readFile(path), "old");
    EXPECT_TRUE(platform::createFile(pattern + "/other", "new", 0640, &exists));
    EXPECT_EQ(readFile(pattern + "/other"), "new");
    EXPECT_EQ(modeOf(pattern + "/other"), 0640u);
    fs::remove_all(pattern);
}

}  // namespace
