/*
 * Runs the sorvane-cli binary as a child process through runProgram and checks its exit status,
 * standard output and standard error for the computers, ports, download and dump commands and for
 * usage errors. The cli helper points SORVANE_LIBDIVECOMPUTER at a path that cannot exist, so a
 * run sees only the program's own drivers unless the test passes kStandin for that key. Device
 * discovery is steered by SORVANE_SYSFS_ROOT at a FakeSysfs tree and, where opening the port must
 * fail, by SORVANE_DEV_ROOT. The tests expect exit status 0 for success, 1 for a failed job and 2
 * for a usage error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../computers_factory/FakeSysfs.h"
#include "CliRunner.h"
#include "support/TestPaths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kCli = SORVANE_CLI;
const std::string kStandin = LIBDC_STANDIN_09;
// A library path that cannot exist, so loading libdivecomputer fails and the exact loader text,
// which names this path, can be expected in standard error.
const std::string kNoLibrary = "/nonexistent/libdivecomputer.so.0";

CliResult cli(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // emplace inserts only when the key is absent, so a caller's SORVANE_LIBDIVECOMPUTER (such as
    // kStandin) wins and every other run gets kNoLibrary.
    env.emplace("SORVANE_LIBDIVECOMPUTER", kNoLibrary);
    return runProgram(kCli, args, env);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// checks below then fail on.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CliComputers, WithoutLibdcListsOwnDriversAndSaysWhy) {
    const CliResult r = cli({"computers"});
    EXPECT_EQ(r.status, 0);
    // One line per internal driver, in this order, as tab-separated vendor, model, computer name
    // and transport; the match is exact, so an extra or reordered driver fails it.
    EXPECT_EQ(r.out,
              "Mares\tM2 (Sorvane internal driver)\tMARES\tserial\n"
              "Mares\tM2 Emulator\tMARES EMU\tserial\n"
              "Suunto\tVyper (Sorvane internal driver)\tSUUNTO\tserial\n"
              "Suunto\tEmulator\tSUUNTO EMU\tserial\n");
    // kNoLibrary appears twice: once in the program's own wording and once inside the loader's
    // error text, followed by the hint about adding libdivecomputer.
    EXPECT_EQ(r.err, "libdivecomputer models unavailable: Cannot load libdivecomputer from " + kNoLibrary + ": " +
                         kNoLibrary + ": cannot open shared object file: No such file or directory\n"
                         "More dive computer models become available with libdivecomputer: see \"Adding "
                         "libdivecomputer\" in the README.\n");
}

TEST(CliComputers, WithTheStandInListsItsModelsFirst) {
    const CliResult r = cli({"computers"}, {{"SORVANE_LIBDIVECOMPUTER", kStandin}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The substring spans the last library model and the first internal driver, so it also checks
    // that the library's "LDC " models come before the program's own.
    EXPECT_THAT(r.out, HasSubstr("Suunto\tVyper\tLDC Suunto Vyper\tserial\nSuunto\tD9\tLDC Suunto D9\tserial\n"
                                 "Suunto\tVyper (Sorvane internal driver)\tSUUNTO\tserial\n"));
}

TEST(CliPorts, NamesAndDescriptionsOfTheDeviceTree) {
    FakeSysfs sys;
    sys.addUsbSerial("ttyUSB3", 1, "067b", "2303");
    sys.addUsbSerial("ttyUSB0", 2, "1234", "5678", "Gadget");
    // Dive computers that are USB devices themselves, and a USB device that is none.
    sys.addUsbDevice(3, "1493", "0030", "EON Steel");
    sys.addUsbDevice(4, "0471", "0888");
    sys.addUsbDevice(5, "046d", "c52b", "Receiver");
    const CliResult r = cli({"ports"}, {{"SORVANE_SYSFS_ROOT", sys.root()}});
    EXPECT_EQ(r.status, 0);
    // Serial ports come sorted by name (ttyUSB0 was added after ttyUSB3) and before the USB
    // devices; a tty with a product string shows that string, the other shows the description the
    // program gives for its IDs.
    EXPECT_EQ(r.out,
              "/dev/ttyUSB0\tGadget\n/dev/ttyUSB3\tProlific USB-to-Serial Comm Port\n"
              "usb:0471:0888\tAtomic Aquatics Cobalt\nusbhid:1493:0030\tSuunto EON Steel\n");
}

TEST(CliDownload, EmulatorsToStandardOutputAndToAFile) {
    FakeSysfs sys;
    const CliResult suunto =
        cli({"download", "--computer", "SUUNTO EMU"}, {{"SORVANE_SYSFS_ROOT", sys.root()}});
    EXPECT_EQ(suunto.status, 0) << suunto.err;
    EXPECT_THAT(suunto.out, StartsWith("<profile udcf='1'><device><vendor>Suunto</vendor>"));
    // The first emulator yields one dive; the other, below, yields 41.
    EXPECT_EQ(countOf(suunto.out, "<DIVE>"), 1);

    const std::string path = ::testing::TempDir() + "cli-mares.xml";
    // Both the --computer=VALUE form and the spaced form are accepted; with --output the document
    // goes to the file only, so standard output stays empty.
    const CliResult mares = cli({"download", "--computer=MARES EMU", "--output", path});
    EXPECT_EQ(mares.status, 0) << mares.err;
    EXPECT_EQ(mares.out, "");
    const std::string doc = readFile(path);
    EXPECT_THAT(doc, StartsWith("<profile udcf='1'><device><vendor>Mares</vendor>"));
    EXPECT_EQ(countOf(doc, "<DIVE>"), 41);
}

TEST(CliDownload, StandInLibraryThroughAnyPort) {
    const CliResult r = cli({"download", "--computer", "LDC Suunto Vyper", "--port", "/dev/whatever"},
                            {{"SORVANE_LIBDIVECOMPUTER", kStandin}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Any port name is accepted with the library at kStandin; its document starts with an empty
    // model element and holds two dives.
    EXPECT_THAT(r.out, StartsWith("<profile udcf='1'><device><model></model></device><REPGROUP><DIVE>"));
    EXPECT_EQ(countOf(r.out, "<DIVE>"), 2);
}

TEST(CliDownload, DetectsThePortOfTheCable) {
    FakeSysfs sys;
    // No cable: what was not found, and how to name a port.
    const std::string noCable =
        "No cable of a known dive computer was found for SUUNTO: plug it in, or name its port with --port "
        "NAME "
        "(sorvane-cli ports lists the ports)\n";
    // An empty fake tree means no known cable: exit 1, the exact advice on standard error and
    // nothing on standard output.
    const CliResult none = cli({"download", "--computer", "SUUNTO"}, {{"SORVANE_SYSFS_ROOT", sys.root()}});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, noCable);
    EXPECT_EQ(none.out, "");

    // The cable is found on the fake tree; its device node does not exist, so the
    // open fails naming the detected path.
    sys.addUsbSerial("ttyUSB3", 1, "067b", "2303");
    // devRoot is never created, so opening the detected node fails; the error naming devRoot +
    // "/ttyUSB3" shows the sysfs entry was mapped to a node under SORVANE_DEV_ROOT.
    const std::string devRoot = ::testing::TempDir() + "no-dev";
    const CliResult found = cli({"download", "--computer", "SUUNTO"},
                                {{"SORVANE_SYSFS_ROOT", sys.root()}, {"SORVANE_DEV_ROOT", devRoot}});
    EXPECT_EQ(found.status, 1);
    EXPECT_THAT(found.err, HasSubstr(devRoot + "/ttyUSB3"));
}

struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

// Each case must exit with 2 and have its message somewhere in standard error; the message also
// labels a failed status check.
TEST(CliUsage, ErrorsExitWithTwo) {
    // dump accepts only libdivecomputer models, so an emulator name is a usage error even with
    // both port and output given.
    const UsageCase cases[] = {
        {{}, "Usage: sorvane-cli COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"download"}, "--computer is required"},
        {{"download", "--computer"}, "option --computer needs a value"},
        {{"download", "--computer", "SUUNTO EMU", "--speed", "9"}, "unknown option --speed"},
        {{"download", "--computer", "SUUNTO EMU", "extra"}, "unexpected argument extra"},
        {{"dump", "--computer", "SUUNTO EMU", "--port", "x", "--output", "y"},
         "only libdivecomputer computers"},
        {{"dump", "--computer", "LDC Suunto Vyper", "--port", "x"}, "--output is required"},
        {{"computers", "now"}, "unexpected argument now"},
    };
    for (const UsageCase& c : cases) {
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

TEST(CliUsage, HelpEverywhere) {
    // --help after any command exits 0 and prints that command's usage on standard output.
    for (const char* command : {"computers", "ports", "download", "dump"}) {
        const CliResult r = cli({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_THAT(r.out, StartsWith(std::string("Usage: sorvane-cli ") + command));
    }
    const CliResult top = cli({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_THAT(top.out, HasSubstr("download"));
}

TEST(CliDownload, FailuresExitWithOneAndTheJobsText) {
    // Job failures exit 1 with the job's own text: an unknown name gives the ComputerFactory
    // message, and an LDC model without its library names kNoLibrary.
    const CliResult unknown = cli({"download", "--computer", "LDC", "--port", "x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "ComputerFactory::createComputer : Computer requested unknown : LDC\n");
    const CliResult noLibrary = cli({"download", "--computer", "LDC Suunto Vyper", "--port", "x"});
    EXPECT_EQ(noLibrary.status, 1);
    EXPECT_THAT(noLibrary.err, HasSubstr(kNoLibrary));
}

TEST(CliDump, WritesTheMemoryOfTheStandIn) {
    const std::string path = ::testing::TempDir() + "cli-dump.txt";
    // Removes any file left by an earlier run, so a stale dump cannot satisfy the checks.
    std::remove(path.c_str());
    const CliResult r = cli({"dump", "--computer", "LDC Suunto Vyper", "--port", "x", "--output", path},
                            {{"SORVANE_LIBDIVECOMPUTER", kStandin}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string memory = readFile(path);
    EXPECT_FALSE(memory.empty());
    // Together with the emptiness check: the file is non-empty and every byte is an uppercase hex
    // digit, with no spaces or newlines.
    EXPECT_EQ(memory.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
