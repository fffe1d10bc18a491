// scripts/install-libdivecomputer against small fake autotools trees: their
// configure writes down its arguments and writes a Makefile whose install
// target copies the stand-in library; a fake autoreconf on PATH makes the
// configure of a tree that has none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CliRunner.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Reads a whole file; a missing file gives an empty string, which the checks use to mean a fake
// script never ran.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ofstream temporary is flushed and closed at the end of its statement, before chmod makes the
// script executable for running by path.
void writeScript(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0755);
}

// configure: records its arguments, takes --libdir, writes the Makefile.
const char kConfigure[] = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RECORD/configure.args"
libdir=
for a in "$@"; do case $a in --libdir=*) libdir=${a#--libdir=} ;; esac; done
printf 'all:\n\techo built > built.txt\ninstall:\n\tmkdir -p %s\n\tcp lib.so %s/libdivecomputer.so.0\n' \
  "$libdir" "$libdir" > Makefile
)";

// Each test gets its own root under TempDir, named by pid and test name: record receives the fake
// scripts' argument files through FAKE_RECORD, bin is put before PATH, home serves as HOME and
// tree holds sources.
class InstallLibdc : public ::testing::Test {
protected:
    void SetUp() override {
        root = ::testing::TempDir() + "install-libdc-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears leftovers from an earlier run with the same pid and test name.
        fs::remove_all(root);
        for (const char* folder : {"record", "bin", "home", "tree"}) fs::create_directories(root + "/" + folder);
        // autoreconf: records that it ran and writes the configure the tree lacks.
        writeScript(root + "/bin/autoreconf",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_RECORD/autoreconf.args\"\ncp configure.fake "
                    "configure\nchmod +x configure\n");
    }
    void TearDown() override { fs::remove_all(root); }

    // The fake source tree, with or without its configure.
    std::string makeTree(bool withConfigure, const std::string& library = LIBDC_STANDIN_09) {
        const std::string tree = root + "/tree/libdivecomputer-0.9.0";
        fs::create_directories(tree);
        // The fake Makefile's install target copies lib.so to the libdir as libdivecomputer.so.0,
        // so the installed bytes can be compared with library.
        fs::copy_file(library, tree + "/lib.so", fs::copy_options::overwrite_existing);
        std::ofstream(tree + "/configure.ac") << "AC_INIT([libdivecomputer], [0.9.0])\n";
        // A tree without configure gets configure.fake instead, which only the fake autoreconf
        // copies into place.
        writeScript(tree + (withConfigure ? "/configure" : "/configure.fake"), kConfigure);
        return tree;
    }

    CliResult install(const std::vector<std::string>& args) {
        // The empty SORVANE_LIBDIVECOMPUTER makes runProgram remove it, so the script's model
        // listing does not use a library from the test's environment; PATH is prefixed so the fake
        // autoreconf is found first.
        return runProgram(SORVANE_INSTALL_LIBDC, args,
                          {{"FAKE_RECORD", root + "/record"},
                           {"HOME", root + "/home"},
                           {"PATH", root + "/bin:" + std::string(std::getenv("PATH"))},
                           {"SORVANE_CLI", SORVANE_CLI},
                           {"SORVANE_LIBDIVECOMPUTER", ""}});
    }

    std::string root;
};

TEST_F(InstallLibdc, BuildsInstallsAndListsTheModels) {
    struct Case {
        const char* name;
        bool withConfigure, tarball, defaultPlace;
    };
    const Case cases[] = {
        {"tree with configure", true, false, false},
        {"tree without configure", false, false, false},
        {"tarball without configure", false, true, false},
        {"tarball into ~/.local", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root + "/tree");
        fs::remove_all(root + "/record");
        fs::create_directories(root + "/record");
        std::string source = makeTree(c.withConfigure);
        if (c.tarball) {
            const std::string tarball = root + "/tree/libdivecomputer-0.9.0.tar.gz";
            // The tree is packed and then deleted, so the script can get its sources only from the
            // tarball.
            ASSERT_EQ(runProgram("/bin/tar", {"-czf", tarball, "-C", root + "/tree", "libdivecomputer-0.9.0"}).status,
                      0);
            fs::remove_all(source);
            source = tarball;
        }
        const std::string dest =
            c.defaultPlace ? root + "/home/.local/lib/sorvane-agent" : root + "/dest-" + std::to_string(&c - cases);
        std::vector<std::string> args{source};
        // Without --prefix the install goes to HOME/.local/lib/sorvane-agent, the defaultPlace
        // destination.
        if (!c.defaultPlace) args.insert(args.end(), {"--prefix", dest});
        const CliResult r = install(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readAll(dest + "/libdivecomputer.so.0"), readAll(LIBDC_STANDIN_09));
        EXPECT_THAT(r.out, HasSubstr("Installed " + dest + "/libdivecomputer.so.0\n"));
        EXPECT_THAT(r.out, HasSubstr("Suunto\tD9\tLDC Suunto D9\tserial\n"));
        EXPECT_THAT(r.out, HasSubstr("Suunto\tVyper (Sorvane internal driver)\tSUUNTO\tserial\n"));
        // The output mentions SORVANE_LIBDIVECOMPUTER= exactly when the library went somewhere
        // other than the default place.
        EXPECT_EQ(r.out.find("SORVANE_LIBDIVECOMPUTER=") != std::string::npos, !c.defaultPlace) << r.out;
        const std::string configured = readAll(root + "/record/configure.args");
        EXPECT_THAT(configured, HasSubstr("--prefix="));
        EXPECT_THAT(configured, HasSubstr("--libdir="));
        // autoreconf runs with --install only for sources lacking configure; otherwise its record
        // file is absent and readAll gives "".
        EXPECT_EQ(readAll(root + "/record/autoreconf.args"), c.withConfigure ? "" : "--install\n");
        // Built in a copy: the tree given stays as it was.
        if (!c.tarball) {
            // built.txt comes from the fake make's all target; its absence and the unchanged
            // configure show the build ran in a copy.
            EXPECT_FALSE(fs::exists(source + "/built.txt"));
            EXPECT_EQ(fs::exists(source + "/configure"), c.withConfigure);
        }
    }
}

// A build the agent cannot load replaces nothing.
TEST_F(InstallLibdc, ABuildTheAgentRefusesInstallsNothing) {
    // A file that is no shared object: the fake install would copy it as the library, and the test
    // expects the load failure reported and dest untouched.
    const std::string notALibrary = root + "/not-a-library";
    std::ofstream(notALibrary) << "not a shared object\n";
    const std::string dest = root + "/dest";
    fs::create_directories(dest);
    fs::copy_file(LIBDC_STANDIN_09, dest + "/libdivecomputer.so.0");
    const CliResult r = install({makeTree(true, notALibrary), "--prefix", dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("libdivecomputer models unavailable: Cannot load libdivecomputer from "));
    EXPECT_THAT(r.err, HasSubstr("the agent cannot use this build; nothing was installed"));
    EXPECT_EQ(readAll(dest + "/libdivecomputer.so.0"), readAll(LIBDC_STANDIN_09));
    // Dereferencing the iterator needs dest to be non-empty, which the copy above ensures; the
    // first entry must still be the original library.
    EXPECT_EQ(fs::directory_iterator(dest)->path().filename(), "libdivecomputer.so.0");
}

// Unusable or missing sources exit 1, usage errors (no source, --prefix without a value) exit 2.
TEST_F(InstallLibdc, SourcesThatAreNoneAreRefused) {
    fs::create_directories(root + "/tree/empty");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{root + "/tree/empty"}, 1, "it has neither configure nor configure.ac"},
        {{root + "/tree/missing.tar.gz"}, 1, "does not exist"},
        {{}, 2, "usage: install-libdivecomputer SOURCE [--prefix DIR]"},
        {{root + "/tree/empty", "--prefix"}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        const CliResult r = install(c.args);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_THAT(r.err, HasSubstr(c.error));
        // HOME is root/home, so this checks that nothing reached the default install place in any
        // case.
        EXPECT_FALSE(fs::exists(root + "/home/.local/lib/sorvane-agent/libdivecomputer.so.0"));
    }
}

}  // namespace
