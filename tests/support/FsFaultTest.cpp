// The rename faults of sorvane_fsfault, preloaded into a small program that
// renames a fresh file onto the same name three times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>

#include "cli_job/JobHarness.h"
#include "support/TestPaths.h"

namespace {

using job_harness::ProgramResult;
using job_harness::readFile;
using job_harness::TempDir;

// Each test gets its own TempDir, and every helper path lives in it, so tests never share files.
class FsFault : public ::testing::Test {
protected:
    std::string from() const { return folder.file("new.tmp"); }
    std::string to() const { return folder.file(".SorvaneAgent.cfg"); }
    std::string countFile() const { return folder.file("count"); }

    // No file of an earlier run left.
    void clean() const {
        // The loops below reuse one folder, so leftovers from the previous pass must go first;
        // remove on a missing path just returns false.
        for (const std::string& path : {from(), to(), countFile()}) std::filesystem::remove(path);
    }

    // The probe with the library preloaded and the given settings; "at" has it use renameat.
    ProgramResult probe(const std::map<std::string, std::string>& settings, bool at = false) {
        std::map<std::string, std::string> env = settings;
        // Set after copying the settings, so it wins over any LD_PRELOAD a caller passes.
        env["LD_PRELOAD"] = SORVANE_FSFAULT;
        std::vector<std::string> args{from(), to()};
        if (at) args.push_back("at");
        return job_harness::runProgram(FSFAULT_PROBE, args, env);
    }

    TempDir folder;
};

// Runs with both rename and renameat, since the library must catch both calls.
TEST_F(FsFault, KillAfterEndsTheProgramRightAfterThatRename) {
    for (const bool at : {false, true}) {
        clean();
        const ProgramResult r = probe({{"SORVANE_FSFAULT_TARGET", "/.SorvaneAgent.cfg"},
                                       {"SORVANE_FSFAULT_KILL_AFTER", "2"},
                                       {"SORVANE_FSFAULT_COUNT_FILE", countFile()}},
                                      at);
        // With the kill after rename 2, the probe prints only "1 ok": rename 2 happens, but its
        // line never gets out.
        EXPECT_EQ(r.signal, SIGKILL) << at;
        EXPECT_EQ(r.out, "1 ok\n") << at;
        // Each rename carries a fresh file whose content is its number, so "2" shows which rename
        // last landed.
        EXPECT_EQ(readFile(to()), "2") << at;  // the second rename was done
        EXPECT_FALSE(std::filesystem::exists(from())) << at;
        EXPECT_EQ(readFile(countFile()), "2") << at;
    }
}

TEST_F(FsFault, FailFromFailsThatRenameAndEveryLaterOneAsOnAFullDisk) {
    for (const bool at : {false, true}) {
        clean();
        const ProgramResult r = probe({{"SORVANE_FSFAULT_TARGET", ".SorvaneAgent.cfg"},
                                       {"SORVANE_FSFAULT_FAIL_FROM", "2"},
                                       {"SORVANE_FSFAULT_COUNT_FILE", countFile()}},
                                      at);
        EXPECT_EQ(r.status, 0) << r.err;
        // Failing from 2 means rename 1 succeeds and renames 2 and 3 both report ENOSPC, yet the
        // program still exits 0.
        EXPECT_EQ(r.out, "1 ok\n2 failed ENOSPC\n3 failed ENOSPC\n") << at;
        EXPECT_EQ(readFile(to()), "1") << at;
        // The third fresh file stays under the old name because its rename failed.
        EXPECT_EQ(readFile(from()), "3") << at;  // left where it was
        // Failed renames are still counted: three attempts give "3".
        EXPECT_EQ(readFile(countFile()), "3") << at;
    }
}

TEST_F(FsFault, CountFileHoldsTheNumberOfRenames) {
    const ProgramResult r = probe(
        {{"SORVANE_FSFAULT_TARGET", "/.SorvaneAgent.cfg"}, {"SORVANE_FSFAULT_COUNT_FILE", countFile()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 ok\n2 ok\n3 ok\n");
    EXPECT_EQ(readFile(to()), "3");
    EXPECT_EQ(readFile(countFile()), "3");
}

// KILL_AFTER and FAIL_FROM of 1 would fault the very first counted rename, so three clean "ok"
// lines prove none was matched.
TEST_F(FsFault, OtherRenamesAreNeitherCountedNorFaulted) {
    const std::map<std::string, std::map<std::string, std::string>> cases = {
        {"another target", {{"SORVANE_FSFAULT_TARGET", "/.SorvaneAgent.cfg.bak"}}},
        {"the old name", {{"SORVANE_FSFAULT_TARGET", "/new.tmp"}}},
        {"no target", {}},
    };
    for (const auto& [name, target] : cases) {
        clean();
        std::map<std::string, std::string> settings = target;
        settings["SORVANE_FSFAULT_KILL_AFTER"] = "1";
        settings["SORVANE_FSFAULT_FAIL_FROM"] = "1";
        settings["SORVANE_FSFAULT_COUNT_FILE"] = countFile();
        const ProgramResult r = probe(settings);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "1 ok\n2 ok\n3 ok\n") << name;
        EXPECT_EQ(readFile(to()), "3") << name;
        // With no matching rename, the count file is never created.
        EXPECT_FALSE(std::filesystem::exists(countFile())) << name;
    }
}

}  // namespace
