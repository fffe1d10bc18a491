// The tray agent's start-at-login entry: an XDG autostart file written once,
// never over one the user changed, and removed only when it is ours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/StartOnLogin.h"

namespace {

using platform::StartOnLoginChange;
using platform::updateStartOnLogin;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::string& path, const std::string& text) {
    // The autostart folder does not exist in a fresh root, so its parent folders are created
    // first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A private home and configuration folder for each test.
class StartOnLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a new folder from mkdtemp, so no entry is left over from an earlier test.
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-autostart-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Values are saved before they are overwritten, so TearDown can put them back.
        saveEnv("HOME");
        saveEnv("XDG_CONFIG_HOME");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
        // The entry is expected under XDG_CONFIG_HOME in an autostart folder.
        entry = root + "/cfg/autostart/sorvane-agent.desktop";
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            // The flag records whether the variable existed; one that was unset before is unset
            // again rather than set to an empty value.
            if (value.second)
                setenv(name.c_str(), value.first.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing inside TearDown.
        std::filesystem::remove_all(root, ignored);
    }
    void saveEnv(const char* name) {
        const char* value = getenv(name);
        saved.push_back({name, {value ? value : "", value != nullptr}});
    }

    std::string root;
    std::string entry;
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved;
};

TEST_F(StartOnLoginTest, WritesOurEntryWhenNoneExists) {
    EXPECT_EQ(platform::startOnLoginFile(), entry);
    std::string error;
    ASSERT_EQ(updateStartOnLogin(true, "/opt/sorvane/bin/sorvane-agent", &error), StartOnLoginChange::Written)
        << error;
    const std::string text = readAll(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/opt/sorvane/bin/sorvane-agent\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-SorvaneAgent-Autostart=true\n"), std::string::npos);
    struct stat info;
    ASSERT_EQ(stat(entry.c_str(), &info), 0);
    // The entry is written with mode 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The next start finds it and leaves it.
    EXPECT_EQ(updateStartOnLogin(true, "/elsewhere/sorvane-agent"), StartOnLoginChange::Kept);
    // A second call, even with another program path, leaves the file byte for byte as it was.
    EXPECT_EQ(readAll(entry), text);
}

TEST_F(StartOnLoginTest, WithoutXdgConfigHomeUsesTheHomeFolder) {
    unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the entry goes to .config under HOME.
    ASSERT_EQ(updateStartOnLogin(true, "/usr/bin/sorvane-agent"), StartOnLoginChange::Written);
    EXPECT_TRUE(std::filesystem::exists(root + "/.config/autostart/sorvane-agent.desktop"));
}

TEST_F(StartOnLoginTest, NeverOverwritesAnEntryTheUserChanged) {
    // This entry carries the marker and the same Exec but adds Hidden=true; it is left exactly as
    // found.
    writeAll(entry,
             "[Desktop Entry]\nType=Application\nExec=/usr/bin/sorvane-agent\nHidden=true\n"
             "X-SorvaneAgent-Autostart=true\n");
    const std::string before = readAll(entry);
    EXPECT_EQ(updateStartOnLogin(true, "/usr/bin/sorvane-agent"), StartOnLoginChange::Kept);
    EXPECT_EQ(readAll(entry), before);
}

TEST_F(StartOnLoginTest, SwitchedOffRemovesOursAndWritesNone) {
    ASSERT_EQ(updateStartOnLogin(true, "/usr/bin/sorvane-agent"), StartOnLoginChange::Written);
    // Removal is reported once; a second call finds no file and reports None.
    EXPECT_EQ(updateStartOnLogin(false, "/usr/bin/sorvane-agent"), StartOnLoginChange::Removed);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(updateStartOnLogin(false, "/usr/bin/sorvane-agent"), StartOnLoginChange::None);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(StartOnLoginTest, SwitchedOffLeavesAnEntryThatIsNotOurs) {
    // This entry has no marker line, so switching off does not remove it.
    const std::string theirs = "[Desktop Entry]\nType=Application\nExec=/usr/bin/sorvane-agent --quiet\n";
    writeAll(entry, theirs);
    EXPECT_EQ(updateStartOnLogin(false, "/usr/bin/sorvane-agent"), StartOnLoginChange::None);
    EXPECT_EQ(readAll(entry), theirs);
}

TEST_F(StartOnLoginTest, ARelativeProgramIsRefused) {
    std::string error;
    // A program path that is not absolute fails with a message, and no file is written.
    EXPECT_EQ(updateStartOnLogin(true, "sorvane-agent", &error), StartOnLoginChange::Failed);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(StartOnLoginTest, ExecQuotesPathsWithReservedCharacters) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // A space puts the whole path in double quotes; "$" also gets quotes and a doubled backslash,
    // so the C++ literal "\\\\$dir" stands for two backslashes before $dir in the file; "%" is
    // doubled and needs no quotes.
    const Case cases[] = {
        {"/opt/sorvane/sorvane-agent", "Exec=/opt/sorvane/sorvane-agent\n"},
        {"/home/ann/My Apps/sorvane-agent", "Exec=\"/home/ann/My Apps/sorvane-agent\"\n"},
        {"/home/ann/$dir/sorvane-agent", "Exec=\"/home/ann/\\\\$dir/sorvane-agent\"\n"},
        {"/home/ann/100%/sorvane-agent", "Exec=/home/ann/100%%/sorvane-agent\n"},
    };
    for (const Case& c : cases) {
        // Each case starts without a file, since an existing entry would be kept and not
        // rewritten.
        std::filesystem::remove(entry);
        ASSERT_EQ(updateStartOnLogin(true, c.program), StartOnLoginChange::Written) << c.program;
        EXPECT_NE(readAll(entry).find(c.exec), std::string::npos) << c.program << "\n" << readAll(entry);
    }
}

}  // namespace
