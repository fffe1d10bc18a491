// The models a Bluetooth device's name may be, through the bridge. With 0.9 the
// library's own filter decides: the stand-in's takes a name that starts with a
// model's product, so "Perdix AI" fits there and in none of libdivecomputer's
// name rules, which the agent applies itself for older libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"

using standin::Session;
using ::testing::ElementsAreArray;

namespace {

const std::string kDescriptors =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "descriptor \"Shearwater\" \"Predator\" 0xA0000 2 serial|bluetooth\n"
    "descriptor \"Shearwater\" \"Perdix\" 0xA0001 5 serial|bluetooth|ble\n"
    "descriptor \"Shearwater\" \"Perdix AI\" 0xA0001 6 serial|bluetooth|ble\n"
    "descriptor \"Shearwater\" \"Teric\" 0xA0001 8 ble\n"
    "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 11 ble\n"
    "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|bluetooth|ble\n"
    "descriptor \"Cressi\" \"Goa\" 0x70002 1 ble\n"
    "descriptor \"Cressi\" \"Cartesio\" 0x70002 2 ble\n"
    "descriptor \"Oceanic\" \"Pro Plus X\" 0x40002 0x4552 serial|ble\n"
    "descriptor \"Oceanic\" \"Geo 4.0\" 0x40002 0x4653 serial|ble\n";

struct ModelsCase {
    const char* generation;
    bool bleOpener;     // the agent has a way to Bluetooth LE links
    std::string extra;  // more of the scenario: what the library was built with, what its filter refuses
    const char* name;
    std::vector<std::string> models;  // "label transports", "*" after the ones the name names
};

std::vector<std::string> describe(const std::vector<ComputerLibdc::BluetoothMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) {
        EXPECT_EQ(m.driver, "LDC " + m.label);
        out.push_back(m.label + " " + transportNames(m.transports) + (m.named ? " *" : ""));
    }
    return out;
}

TEST(LibdcBluetoothNames, ModelsANameMayBe) {
    const std::string bluetooth = "library_transports serial|bluetooth\n";
    const ModelsCase cases[] = {
        // The agent's rules: a Shearwater name fits the whole family over what each
        // model has; the product it is, then the one it starts with, come first.
        {"0.8", true, bluetooth, "Perdix 2",
         {"Shearwater Perdix 2 ble *", "Shearwater Perdix bluetooth,ble *", "Shearwater Predator bluetooth",
          "Shearwater Perdix AI bluetooth,ble", "Shearwater Teric ble"}},
        {"0.8", true, bluetooth, "perdix ai", {}},
        {"0.8", true, bluetooth, "OSTC4 12345", {"Heinrichs Weikamp OSTC 4 bluetooth,ble"}},
        // The model whose number the name carries first, then the rest of its family.
        {"0.8", true, bluetooth, "2_00ff", {"Cressi Cartesio ble *", "Cressi Goa ble"}},
        {"0.8", true, bluetooth, "ER012345", {"Oceanic Pro Plus X ble *"}},
        // Only what the agent can open: no Bluetooth LE without a way to its links,
        // no Bluetooth from a library built without it.
        {"0.8", false, bluetooth, "Perdix 2",
         {"Shearwater Perdix bluetooth *", "Shearwater Predator bluetooth",
          "Shearwater Perdix AI bluetooth"}},
        {"0.8", true, "", "Perdix",
         {"Shearwater Perdix ble *", "Shearwater Perdix AI ble", "Shearwater Teric ble",
          "Shearwater Perdix 2 ble"}},
        // The ble_filter_reject statement is the library filter's alone.
        {"0.8", true, bluetooth + "ble_filter_reject \"Teric\"\n", "Teric",
         {"Shearwater Teric ble *", "Shearwater Predator bluetooth", "Shearwater Perdix bluetooth,ble",
          "Shearwater Perdix AI bluetooth,ble", "Shearwater Perdix 2 ble"}},
        // The library's filter: its own rule, over the transports offered.
        {"0.9", true, bluetooth, "Perdix 2",
         {"Shearwater Perdix 2 ble *", "Shearwater Perdix bluetooth,ble *"}},
        {"0.9", true, bluetooth, "perdix ai",
         {"Shearwater Perdix AI bluetooth,ble *", "Shearwater Perdix bluetooth,ble *"}},
        {"0.9", true, bluetooth, "OSTC4 12345", {}},
        {"0.9", false, bluetooth, "Teric", {}},
        {"0.9", true, bluetooth + "ble_filter_reject \"Perdix 2\"\n", "Perdix 2", {}},
        // 0.6 reaches nothing over Bluetooth.
        {"0.6", true, bluetooth, "Perdix 2", {}},
    };
    for (const ModelsCase& c : cases) {
        SCOPED_TRACE(std::string(c.generation) + (c.bleOpener ? " with" : " without") + " a BLE opener, " +
                     c.extra + "name '" + c.name + "'");
        Session session(c.generation, c.extra + kDescriptors);
        BleLinkOpener opener;
        if (c.bleOpener)
            opener = [](const std::string&, const BleLinkHints&) { return std::unique_ptr<BleLink>(); };
        ComputerLibdc::setBluetoothLE(opener, {});
        EXPECT_THAT(describe(ComputerLibdc::bluetoothModels(c.name)), ElementsAreArray(c.models));
        // Only the 0.9 library is asked, and never for a model it has no Bluetooth for.
        EXPECT_EQ(session.traced("descriptor_filter") > 0, std::string(c.generation) == "0.9");
        EXPECT_EQ(session.traced("descriptor_filter Vyper"), 0);
        ComputerLibdc::setBluetoothLE(nullptr, {});
    }
}

}  // namespace
