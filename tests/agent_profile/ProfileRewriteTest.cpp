// A write of the value an entry already holds leaves the profile file alone:
// with kept uploads in it the file is large, and the windows write the
// diver's choices on every "Upload Dives".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "platform/FileLock.h"

namespace fs = std::filesystem;

namespace {

class ProfileRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sv-rewrite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directory(root_ + "/home");
        fs::create_directory(root_ + "/config");
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ProfileStore::current().load();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    static platform::FileStamp stamp() { return platform::stampOf(SorvaneAgent::configFile()); }

    std::string root_;
};

TEST_F(ProfileRewrite, TheSameValueAgainLeavesTheFileAlone) {
    ProfileStore::current().write("diveComputerPort", "/dev/ttyUSB0");
    ProfileStore::current().write("xmlFormSend0", std::string(200000, 'x'));  // a kept upload's size
    const platform::FileStamp written = stamp();
    ASSERT_TRUE(written.exists);

    ProfileStore::current().write("diveComputerPort", "/dev/ttyUSB0");
    EXPECT_TRUE(ProfileStore::current().edit([](ProfileStore::Edit& edit) {
        edit.write("diveComputerPort", "/dev/ttyUSB0");
        edit.write("xmlFormSend0", std::string(200000, 'x'));
    }));
    EXPECT_EQ(stamp(), written) << "the file was written again";

    // Another value, a new entry, an empty value for a new entry: written.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"diveComputerPort", "/dev/ttyUSB1"},
                                      {"selectPortManual", "1"},
                                      {"loginEmail", ""}}) {
        const platform::FileStamp before = stamp();
        ProfileStore::current().write(name, value);
        EXPECT_NE(stamp(), before) << name;
        ProfileStore::current().load();
        EXPECT_EQ(ProfileStore::current().read(name), value) << name;
    }
}

}  // namespace
