// The supported-computer list built from the library's descriptors. The list is
// built once per process, so each case runs in a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"

using standin::Session;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char* const kDescriptors =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n"
    "descriptor \"Suunto\" \"Vyper 2\" 0x10003 0x10\n"
    "descriptor \"Suunto\" \"D9\" 0x10004 0x0E\n"
    "descriptor \"Uwatec\" \"Smart Pro\" 0x30002 0x10 serial|irda\n"
    "descriptor \"Oceanic\" \"VT Pro\" 0x40000 0x4245\n"
    "descriptor \"Oceanic\" \"Veo 250\" 0x40001 0x424C\n"
    "descriptor \"Oceanic\" \"Atom 2.0\" 0x40002 0x4342\n"
    "descriptor \"Mares\" \"Nemo\" 0x50000 0\n"
    "descriptor \"Mares\" \"Puck\" 0x50001 7\n"
    "descriptor \"Mares\" \"Darwin\" 0x50002 0\n"
    "descriptor \"Mares\" \"Icon HD\" 0x50003 0x14\n"
    "descriptor \"Cressi\" \"Edy\" 0x70000 0x08\n"
    "descriptor \"Scubapro\" \"Meridian\" 0x30003 0x20\n";

// The parent passes the generation through the environment. A child run directly without it falls
// back to "0.9".
std::string childGeneration() {
    const char* g = std::getenv("LIBDC_CHILD_GENERATION");
    return g ? g : "0.9";
}

// The parameter is the generation string handed to each child.
class LibdcSupport : public ::testing::TestWithParam<std::string> {};

// Reruns this binary's disabled case of the same name in a fresh process, because the list is
// built once per process. The case passes when the child's exit status is 0.
TEST_P(LibdcSupport, ListFromTheDescriptors) {
    EXPECT_EQ(standin::runChild("LibdcSupportChild.DISABLED_ListFromTheDescriptors",
                                {"LIBDC_CHILD_GENERATION=" + GetParam()}),
              0);
}

TEST_P(LibdcSupport, TransportsDecideWhatIsOffered) {
    EXPECT_EQ(standin::runChild("LibdcSupportChild.DISABLED_TransportsDecideWhatIsOffered",
                                {"LIBDC_CHILD_GENERATION=" + GetParam()}),
              0);
}

TEST_P(LibdcSupport, LoadFailureIsRetriedLater) {
    EXPECT_EQ(standin::runChild("LibdcSupportChild.DISABLED_LoadFailureIsRetriedLater",
                                {"LIBDC_CHILD_GENERATION=" + GetParam()}),
              0);
}

TEST_P(LibdcSupport, WalkFailureKeepsWhatWasListed) {
    EXPECT_EQ(standin::runChild("LibdcSupportChild.DISABLED_WalkFailureKeepsWhatWasListed",
                                {"LIBDC_CHILD_GENERATION=" + GetParam()}),
              0);
}

// Case names are "v" plus the generation with its dots removed. For example "0.8" becomes "v0.8"
// and then "v08", since a parameter name may not hold a dot.
INSTANTIATE_TEST_SUITE_P(Generations, LibdcSupport, ::testing::Values("0.6", "0.8", "0.9"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = "v" + info.param;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

TEST(LibdcSupportChild, DISABLED_ListFromTheDescriptors) {
    Session session(childGeneration(), kDescriptors);
    std::vector<ComputerSupport>* list = ComputerLibdc::support();
    ASSERT_NE(list, nullptr);
    // One entry per descriptor, kept in descriptor order, so the indexes below follow the lines of
    // kDescriptors.
    ASSERT_EQ(list->size(), 13u);
    const std::vector<std::string> suunto = {"Suunto USB Serial Port", "Prolific USB-to-Serial Comm Port"};
    const std::vector<std::string> oceanic = {"2002 Design, Inc. USB Download Interface"};
    const std::vector<std::string> cp210x = {"Silicon Labs CP210x USB to UART Bridge",
                                             "CP210x USB to UART Bridge Controller",
                                             "CP210x USB to UART Bridge"};
    const auto& l = *list;
    EXPECT_EQ(l[0].make, "Suunto");
    EXPECT_EQ(l[0].model, "Vyper");
    EXPECT_EQ(l[0].driver, "LDC Suunto Vyper");
    EXPECT_EQ(l[0].ports, suunto);
    EXPECT_EQ(l[1].driver, "LDC Suunto Vyper 2");
    EXPECT_EQ(l[1].ports, suunto);
    EXPECT_EQ(l[2].ports, suunto);
    // The Uwatec line is the only one carrying a transport list (serial|irda), and its port list
    // is this single placeholder.
    EXPECT_THAT(l[3].ports, ElementsAre("NO PORT NEEDED"));
    EXPECT_EQ(l[3].driver, "LDC Uwatec Smart Pro");
    EXPECT_EQ(l[4].ports, oceanic);
    EXPECT_EQ(l[5].ports, oceanic);
    EXPECT_EQ(l[6].ports, oceanic);
    EXPECT_EQ(l[7].ports, cp210x);
    EXPECT_THAT(l[8].ports, IsEmpty());  // listed, but never detected
    EXPECT_EQ(l[9].ports, cp210x);
    EXPECT_THAT(l[10].ports, ElementsAre("ICON HD COM"));
    EXPECT_THAT(l[11].ports, IsEmpty());
    EXPECT_THAT(l[12].ports, IsEmpty());
    EXPECT_EQ(l[12].driver, "LDC Scubapro Meridian");

    // Built once: the same vector, the library loaded a single time and released.
    EXPECT_EQ(ComputerLibdc::support(), list);
    // A second support() call neither reopens nor recloses the library. Both log lines appear
    // exactly once across the two calls.
    EXPECT_EQ(standin::logCount("Opening LibDiveComputer"), 1);
    EXPECT_EQ(standin::logCount("Closing LibDiveComputer"), 1);
    EXPECT_EQ(session.traced("iterator_new"), 1);
    EXPECT_EQ(session.traced("iterator_free"), 1);
    // Every one of the thirteen descriptors is released, and the single iterator is freed as well.
    EXPECT_EQ(session.traced("descriptor_free"), 13);
    EXPECT_FALSE(standin::isMapped(standin::library(childGeneration())));
}

// A model is offered over the transports both it and this build of the
// library have and the agent can open; one it cannot be reached over is left
// out, and the log says how many and why. 0.6 reaches every model through its
// port name.
TEST(LibdcSupportChild, DISABLED_TransportsDecideWhatIsOffered) {
    Session session(childGeneration(),
                    "library_transports serial|usbhid|bluetooth\n"
                    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                    "descriptor \"Suunto\" \"EON Steel\" 0x10005 0 usbhid|ble\n"
                    "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n"
                    "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|bluetooth|ble\n"
                    "descriptor \"Uwatec\" \"Smart Pro\" 0x30002 0x10 irda\n");
    std::vector<ComputerSupport>* list = ComputerLibdc::support();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> offered;
    for (const ComputerSupport& s : *list) offered.push_back(s.model + " " + transportNames(s.transports));
    // Under 0.6 transports play no part: all five models are listed, each as serial.
    if (childGeneration() == "0.6") {
        EXPECT_THAT(offered, ElementsAre("Vyper serial", "EON Steel serial", "Perdix 2 serial", "OSTC 4 serial",
                                         "Smart Pro serial"));
        return;
    }
    // Perdix 2 (ble only) and Smart Pro (irda only) are dropped. EON Steel keeps usbhid but loses
    // ble, and OSTC 4 keeps serial and bluetooth but loses ble.
    EXPECT_THAT(offered, ElementsAre("Vyper serial", "EON Steel usbhid", "OSTC 4 serial,bluetooth"));
    const std::string built = "serial,usbhid,bluetooth";
    // Each transport that caused a model to be dropped gets exactly one log line, quoting the
    // build's transports in the same comma-joined form.
    for (const char* transports : {"ble", "irda"})
        EXPECT_EQ(standin::logCount(std::string("1 models left out: they are reached over ") + transports +
                                    ", which this libdivecomputer (" + built + ") or the agent cannot use"),
                  1)
            << transports;
}

TEST(LibdcSupportChild, DISABLED_LoadFailureIsRetriedLater) {
    Session session(childGeneration(), kDescriptors);
    // A unique path in the temporary directory that does not exist, so loading from it must fail.
    const std::string absent = standin::uniquePath("absent/libdivecomputer.so.0");
    standin::setVariable("SORVANE_LIBDIVECOMPUTER", absent);
    try {
        ComputerLibdc::support();
        ADD_FAILURE() << "listed without a library";
    } catch (const SVException& e) {
        // rfind(..., 0) == 0 checks that the message starts with this prefix. The loader's own
        // reason follows the colon.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot load libdivecomputer from " + absent + ": ", 0), 0u) << e.what();
    }
    // Pointing back at a real build lets the next call succeed. A failed load is therefore not
    // remembered as the result.
    standin::setVariable("SORVANE_LIBDIVECOMPUTER", standin::library(childGeneration()));
    std::vector<ComputerSupport>* list = ComputerLibdc::support();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 13u);
}

TEST(LibdcSupportChild, DISABLED_WalkFailureKeepsWhatWasListed) {
    // The extra status line makes a dc_iterator_next call fail partway through the walk. The
    // checks below expect two descriptors to be listed before it.
    Session session(childGeneration(), std::string(kDescriptors) + "status dc_iterator_next -6 3\n");
    try {
        ComputerLibdc::support();
        ADD_FAILURE() << "no failure";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Error iterating the device descriptors.");
    }
    // Even after the error, the iterator is freed and the library unloaded.
    EXPECT_EQ(session.traced("iterator_free"), 1);
    EXPECT_FALSE(standin::isMapped(standin::library(childGeneration())));
    // The next call returns what was listed before the failure, two entries. It does not walk
    // again, as the single "Opening" log line shows.
    std::vector<ComputerSupport>* list = ComputerLibdc::support();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].driver, "LDC Suunto Vyper 2");
    EXPECT_EQ(standin::logCount("Opening LibDiveComputer"), 1);
}

}  // namespace
