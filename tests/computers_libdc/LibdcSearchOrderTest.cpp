// Where the library is looked for: $SORVANE_LIBDIVECOMPUTER, the program's
// private folder <prefix>/lib/<multiarch>/sorvane-agent, ~/.local/lib/sorvane-agent,
// then the system's search path; never the bin folder the program is in. Each
// case lays out copies of the stand-in in a folder of its own and runs a copy
// of this program from <prefix>/bin there, with HOME pointing into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "StandinHarness.h"
#include "foundation/SVException.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;

namespace {

// Place indexes the folders and files arrays; kPlaces is their size.
enum Place { Variable, Private, Local, System, Bin, kPlaces };

struct Case {
    const char* name;
    std::vector<Place> copies;  // where a copy of the library is
    // An int rather than a Place so that -1 can mean that no copy loads.
    int expected;               // the place whose copy loads, -1 for none
    bool brokenPrivate;         // the private copy is no library
};

// With an empty multiarch name the folder is <prefix>/lib/sorvane-agent; otherwise it is
// <prefix>/lib/<multiarch>/sorvane-agent. The name comes from the SORVANE_TEST_MULTIARCH macro.
std::string privateFolder(const std::string& prefix) {
    const std::string multiarch = SORVANE_TEST_MULTIARCH;
    return prefix + "/lib/" + (multiarch.empty() ? "" : multiarch + "/") + "sorvane-agent";
}

// A copy of this program at `to`: a hard link when the file system allows one.
void copyProgram(const std::string& to) {
    // link fails, for example, across file systems. The fallback copies the file and gives the
    // owner read, write and execute rights so it can run.
    const std::string self = platform::programPath();
    if (link(self.c_str(), to.c_str()) == 0) return;
    fs::copy_file(self, to);
    fs::permissions(to, fs::perms::owner_all);
}

// Each case gets a fresh root holding all five folders, with copies in the listed places. A copy
// of this program then runs from <prefix>/bin, with HOME, LD_LIBRARY_PATH and the variable all
// pointing into that root. The root is removed afterwards.
TEST(LibdcSearchOrder, FirstPlaceWithACopyWins) {
    const Case cases[] = {
        {"variable first", {Variable, Private, Local, System, Bin}, Variable, false},
        {"private folder", {Private, Local, System, Bin}, Private, false},
        {"user's folder", {Local, System, Bin}, Local, false},
        {"system's search path", {System, Bin}, System, false},
        {"nowhere but bin", {Bin}, -1, false},
        {"a private copy that does not load is not passed over", {Private, Local, Bin}, -1, true},
    };
    const std::string standin = standin::library("0.9");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = standin::uniquePath("search");
        const std::string prefix = root + "/usr", home = root + "/home";
        const std::string folders[kPlaces] = {root + "/chosen", privateFolder(prefix),
                                              home + "/.local/lib/sorvane-agent", root + "/system",
                                              prefix + "/bin"};
        for (const std::string& folder : folders) fs::create_directories(folder);
        const std::string program = prefix + "/bin/libdc-search-order";
        copyProgram(program);
        std::string files[kPlaces];
        for (int p = 0; p < kPlaces; ++p) files[p] = folders[p] + "/libdivecomputer.so.0";
        for (Place p : c.copies) {
            // The broken private copy is a text file. The case expects the loader to fail on it
            // rather than move on to the local copy.
            if (p == Private && c.brokenPrivate)
                std::ofstream(files[p]) << "not a shared object\n";
            else
                fs::copy_file(standin, files[p]);
        }
        // The variable names the chosen file only when the case puts a copy there; otherwise it is
        // passed empty.
        const bool variable = std::find(c.copies.begin(), c.copies.end(), Variable) != c.copies.end();
        std::string failure;
        // A broken private copy fails naming that file. When no copy is found, the text lists the
        // private folder, the local folder and the system path, followed by the dynamic loader's
        // message for the bare file name.
        if (c.brokenPrivate)
            failure = "Cannot load libdivecomputer from " + files[Private] + ": ";
        else if (c.expected < 0)
            failure = "Cannot load libdivecomputer from " + folders[Private] + ", " + folders[Local] +
                      " or the system's library path: libdivecomputer.so.0: cannot open shared object file";
        // Every file but the expected one is joined with ':', including files the case never
        // wrote, so the child can check that none of them is mapped.
        std::string unexpected;
        for (int p = 0; p < kPlaces; ++p)
            if (p != c.expected) unexpected += files[p] + ":";
        // The child test is disabled, so normal runs skip it. Here it is run by name inside the
        // copied program, and the run must end with status 0.
        EXPECT_EQ(standin::runChild("LibdcSearchOrderChild.DISABLED_LoadsTheExpectedCopy",
                                    {"SORVANE_LIBDIVECOMPUTER=" + (variable ? files[Variable] : ""),
                                     "HOME=" + home, "LD_LIBRARY_PATH=" + folders[System],
                                     "LIBDC_EXPECTED=" + (c.expected < 0 ? "" : files[c.expected]),
                                     "LIBDC_UNEXPECTED=" + unexpected, "LIBDC_FAILURE=" + failure},
                                    program),
                  0);
        fs::remove_all(root);
    }
}

// Reads an environment variable; an unset one gives "".
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Run in the child. With an expected file, the load must succeed and map that file; otherwise it
// must fail with a text starting with LIBDC_FAILURE. In both cases no other listed file may be
// mapped.
TEST(LibdcSearchOrderChild, DISABLED_LoadsTheExpectedCopy) {
    Logger::setLogLevel("DEBUG");
    const std::string expected = variable("LIBDC_EXPECTED");
    platform::LibraryHandle handle = nullptr;
    std::string failure;
    try {
        handle = libdc::openDLLLibrary();
    } catch (const SVException& e) {
        failure = e.what();
    }
    if (!expected.empty()) {
        ASSERT_NE(handle, nullptr) << failure;
        EXPECT_TRUE(standin::isMapped(expected)) << expected;
    } else {
        EXPECT_EQ(handle, nullptr);
        EXPECT_THAT(failure, ::testing::StartsWith(variable("LIBDC_FAILURE")));
    }
    std::istringstream others(variable("LIBDC_UNEXPECTED"));
    // Splitting on ':' leaves an empty last piece from the trailing separator; empty pieces are
    // skipped.
    for (std::string other; std::getline(others, other, ':');)
        if (!other.empty()) {
            EXPECT_FALSE(standin::isMapped(other)) << other;
        }
    if (handle) libdc::closeDLLLibrary(handle);
}

}  // namespace
