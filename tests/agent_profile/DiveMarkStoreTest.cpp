// The marks of incremental downloads in the profile: entry names that libconfig
// accepts for any driver code, values that are checked when read, and forget.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/DiveMarkStore.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary home and configuration folder, so the profile starts empty. The
// store is loaded again after HOME and XDG_CONFIG_HOME change, so it reads from the new place. The
// log is cleared so that DamagedEntriesAreSkippedWithAWarning sees only its own lines.
class DiveMarkStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sv-marks-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/config");
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ProfileStore::current().load();
        Logger::clear();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string root_;
};

TEST_F(DiveMarkStore, EveryCodeAndSerialGetsAnEntryOfItsOwn) {
    struct Case {
        std::string code, serial, key;
    };
    // In these cases every character other than a letter or digit becomes '-' and two upper-case
    // hex digits: space -20, '_' -5F, '-' -2D, '.' -2E, and UTF-8 Ü -C3-9C. A non-empty serial
    // follows one plain '_' after the code, so code "A_B" (newestDive_A-5FB) and code "A" with
    // serial "B" (newestDive_A_B) never share an entry.
    const Case cases[] = {
        {"MARES EMU", "", "newestDive_MARES-20EMU"},
        {"MARES", "", "newestDive_MARES"},
        {"LDC Suunto Vyper", "123456", "newestDive_LDC-20Suunto-20Vyper_123456"},
        {"LDC Oceanic Veo 2.0", "", "newestDive_LDC-20Oceanic-20Veo-202-2E0"},
        {"A_B", "", "newestDive_A-5FB"},
        {"A", "B", "newestDive_A_B"},
        {"A-B", "x_y", "newestDive_A-2DB_x-5Fy"},
        {"LDC Uwatec Aladin \xC3\x9C", "0", "newestDive_LDC-20Uwatec-20Aladin-20-C3-9C_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " / " + c.serial);
        EXPECT_EQ(dive_marks::key(c.code, c.serial), c.key);
        // A mark without a serial carries no second field, so both text forms get stored.
        const DiveMark mark{"2024-05-03 10:00:00", c.serial.empty() ? "" : "0A1B"};
        ASSERT_TRUE(dive_marks::store(c.code, c.serial, mark));
        // The raw entry must be exactly toText of the mark, the form that fromText and read parse
        // back.
        EXPECT_EQ(ProfileStore::current().read(c.key), dive_marks::toText(mark));
    }
    // Read back from the file, each code sees its own marks only.
    ProfileStore::current().load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " / " + c.serial);
        // Reading by code must keep prefixes apart: newestDive_MARES is a prefix of
        // newestDive_MARES-20EMU, yet each code still finds exactly one mark, with its own serial.
        const DiveMarks marks = dive_marks::read(c.code);
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks.begin()->first, c.serial);
        EXPECT_EQ(marks.begin()->second.when, "2024-05-03 10:00:00");
    }
}

TEST_F(DiveMarkStore, ValuesAreCheckedWhenRead) {
    struct Case {
        const char* text;
        DiveMark mark;  // empty: not a mark
    };
    // These texts are accepted: a time with seconds, that time plus '|' and upper-case hex of even
    // length, or '|' and hex with no time. Each of these is refused and gives an empty mark: no
    // seconds, a 'T' separator, lower-case or odd-length hex, nothing after '|', or a second '|'.
    const Case cases[] = {
        {"2010-06-29 14:14:00", {"2010-06-29 14:14:00", ""}},
        {"2024-05-03 10:00:00|A1B2", {"2024-05-03 10:00:00", "A1B2"}},
        {"|A1", {"", "A1"}},
        {"", {}},
        {"garbage", {}},
        {"2010-06-29 14:14", {}},
        {"2010-06-29T14:14:00", {}},
        {"2024-05-03 10:00:00|a1", {}},
        {"2024-05-03 10:00:00|ABC", {}},
        {"2024-05-03 10:00:00|", {}},
        {"2024-05-03 10:00:00|A1|B2", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dive_marks::fromText(c.text), c.mark);
        // An accepted text must come back byte for byte from toText.
        if (!c.mark.empty()) {
            EXPECT_EQ(dive_marks::toText(c.mark), c.text);
        }
    }
}

// There are three raw entries under code MARES: one whose value is no mark, one with serial 12,
// and one whose serial part "-ZZ" is no hex escape. Only serial 12 survives, and the first entry
// is named in the log with its value.
TEST_F(DiveMarkStore, DamagedEntriesAreSkippedWithAWarning) {
    ProfileStore::current().write("newestDive_MARES", "last tuesday");
    ProfileStore::current().write("newestDive_MARES_12", "2010-06-29 14:14:00");
    ProfileStore::current().write("newestDive_MARES_-ZZ", "2010-06-29 14:14:00");  // no name escape() makes
    const DiveMarks marks = dive_marks::read("MARES");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks.at("12").when, "2010-06-29 14:14:00");
    bool warned = false;
    for (const std::string& line : Logger::lines())
        warned |= line.find("newestDive_MARES is not a dive mark ('last tuesday')") != std::string::npos;
    EXPECT_TRUE(warned);
}

// Three entries belong to "LDC Suunto Vyper": no serial, "1" and "2". Code "LDC Suunto Vyper2" and
// code "LDC Suunto" with serial "Vyper" (newestDive_LDC-20Suunto_Vyper) start with the same text
// but must survive, as must the unrelated login_email entry.
TEST_F(DiveMarkStore, ForgetDropsEverySerialOfOneCodeOnly) {
    const DiveMark mark{"2024-05-03 10:00:00", "0A"};
    dive_marks::store("LDC Suunto Vyper", "", mark);
    dive_marks::store("LDC Suunto Vyper", "1", mark);
    dive_marks::store("LDC Suunto Vyper", "2", mark);
    dive_marks::store("LDC Suunto Vyper2", "", mark);
    dive_marks::store("LDC Suunto", "Vyper", mark);
    ProfileStore::current().write("login_email", "ann@example.com");
    EXPECT_EQ(dive_marks::forget("LDC Suunto Vyper"), 3);
    EXPECT_TRUE(dive_marks::read("LDC Suunto Vyper").empty());
    EXPECT_EQ(dive_marks::read("LDC Suunto Vyper2").size(), 1u);
    EXPECT_EQ(dive_marks::read("LDC Suunto").size(), 1u);
    EXPECT_EQ(ProfileStore::current().read("login_email"), "ann@example.com");
    // A second forget finds nothing to remove and counts 0.
    EXPECT_EQ(dive_marks::forget("LDC Suunto Vyper"), 0);
    // Gone from the file too, not only from memory.
    ProfileStore::current().load();
    EXPECT_TRUE(dive_marks::read("LDC Suunto Vyper").empty());
}

TEST_F(DiveMarkStore, NoNewDivesSaysSinceWhen) {
    // The time is cut to minutes, so 10:00:59 shows as 10:00. A mark with no time falls back to
    // naming the last upload.
    EXPECT_EQ(dive_marks::noNewDivesText({"2010-06-29 14:14:00", ""}), "No new dives since 2010-06-29 14:14");
    EXPECT_EQ(dive_marks::noNewDivesText({"2024-05-03 10:00:59", "A3"}),
              "No new dives since 2024-05-03 10:00");
    EXPECT_EQ(dive_marks::noNewDivesText({"", "A3"}), "No new dives since the last upload");
}

}  // namespace
