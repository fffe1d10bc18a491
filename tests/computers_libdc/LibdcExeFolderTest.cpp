// This program has a copy of the 0.8 stand-in beside it: with no library named
// in $SORVANE_LIBDIVECOMPUTER, the copy in the program's folder is the one used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "platform/Folders.h"

namespace {

// The session prepares the 0.9 library, but the variable is then unset. The loader therefore falls
// back to the program's folder, where the 0.8 copy lies. Version "0.8.0" and generation "0.7/0.8"
// show that this copy, and not the 0.9 one, was loaded.
TEST(LibdcExeFolder, CopyBesideTheProgramIsFound) {
    standin::Session session("0.9");
    unsetenv("SORVANE_LIBDIVECOMPUTER");
    const ComputerLibdc::LibraryInfo info = ComputerLibdc::libraryInfo();
    EXPECT_TRUE(info.loaded) << info.message;
    EXPECT_EQ(info.version, "0.8.0");
    EXPECT_EQ(info.generation, "0.7/0.8");
    EXPECT_TRUE(standin::logHas("Searching DLL at " + platform::exeFolder()));

    // Building the computer maps the library. The mapped path then confirms that the file beside
    // the program is the one in use.
    ComputerLibdc computer("LDC Suunto D9", "/dev/ttyFAKE1");
    EXPECT_TRUE(standin::isMapped(platform::exeFolder() + "/libdivecomputer.so.0"));
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    // Two dives counted, no second counter, state 2 and progress 100: a full download through the
    // fallback copy.
    EXPECT_EQ(computer.get_status(), ComputerStatus(2, -1, 2, 100));
    EXPECT_EQ(session.traced("serial_open /dev/ttyFAKE1"), 1);
}

// The session leaves the variable set, so the named 0.9 library is found and loaded before the
// program's folder is ever considered.
TEST(LibdcExeFolder, NamedLibraryComesFirst) {
    standin::Session session("0.9");
    const ComputerLibdc::LibraryInfo info = ComputerLibdc::libraryInfo();
    EXPECT_EQ(info.version, "0.9.0");
    EXPECT_TRUE(standin::logHas("Searching DLL at " + standin::library("0.9")));
    const std::string programFolder = "Searching DLL at " + platform::exeFolder();
    // Each log line's tail is compared with "Searching DLL at <folder>". The size guard keeps
    // compare from being given a start position before the line's beginning, so short lines are
    // passed over.
    for (const std::string& line : Logger::lines())
        EXPECT_FALSE(line.size() >= programFolder.size() &&
                     line.compare(line.size() - programFolder.size(), programFolder.size(), programFolder) ==
                         0)
            << line;
}

}  // namespace
