// libdivecomputer's name rules as the agent applies them for libraries that do
// not export their own: which families a Bluetooth or BLE name fits.
#include <gtest/gtest.h>

#include "computers/BluetoothNames.h"
#include "computers/libdc_abi.h"

namespace {

constexpr unsigned int BT = DC_TRANSPORT_BLUETOOTH;
constexpr unsigned int BLE = DC_TRANSPORT_BLE;

struct NameCase {
    unsigned int family;
    unsigned int model;
    unsigned int transport;
    const char* name;
    bool fits;
};

TEST(BluetoothNames, WhichFamiliesANameFits) {
    const NameCase cases[] = {
        // Whole names, any case; Shearwater's belong to both of its families.
        {0xA0001, 11, BLE, "Perdix 2", true},
        {0xA0001, 5, BLE, "Perdix 2", true},  // the family, not the model
        {0xA0000, 2, BT, "Perdix 2", true},
        {0xA0001, 11, BLE, "pERDIX 2", true},
        {0xA0001, 5, BLE, "Perdix AI", false},
        {0xA0001, 5, BLE, "Perdix", true},
        {0xA0001, 5, BLE, "Perdix ", false},
        {0xA0001, 12, BLE, "Tern", true},
        {0xA0001, 12, BLE, "Tern TX", false},
        {0xA0001, 9, BT, "Peregrine TX", true},
        {0xA0001, 11, BLE, "", false},
        {0x30002, 0x32, BLE, "g2 tek", true},
        {0x30002, 0x32, BLE, "Luna 2.0 AI", true},
        {0x30002, 0x32, BLE, "G2 HUD", false},
        {0x30002, 0x32, BT, "G2", false},  // Bluetooth LE only
        {0x30002, 0x32, DC_TRANSPORT_IRDA, "Aladin Smart Com", false},
        {0x100000, 0, BT, "McLean Extreme", true},
        {0x100000, 0, BLE, "McLean Extreme 2", false},
        {0xF0000, 0, BT, "DiveComputer", true},
        {0xF0000, 0, BLE, "DiveComputer", false},
        {0x130000, 0, BLE, "Crest-CR4", true},
        {0x130000, 0, BLE, "TC1", false},  // 0.8 had it, 0.9 dropped it
        {0x150000, 0, BLE, "COSMIQ", true},
        {0x150000, 0, BLE, "COSMIQ+", false},
        // Prefixes, any case.
        {0x10005, 3, BLE, "EON Steel Black 0123", true},
        {0x10005, 1, BLE, "eon core", true},
        {0x10005, 1, BLE, "EON", false},
        {0x60002, 0x3B, BLE, "OSTC4 12345", true},
        {0x60001, 0, BT, "frog", true},
        {0x60000, 0, BT, "OSTC", false},  // the first OSTC family has no names
        {0x50003, 0x14, BLE, "Mares Genius 001", true},
        {0x50003, 0x14, BLE, "Sirius", true},
        {0x50003, 0x14, BLE, "Puck Pro", false},
        {0x50003, 0x14, BLE, "Genius", false},
        {0x160000, 0, BLE, "S1-20034", true},
        {0x170000, 0, BLE, "liberty 7", true},
        // A prefix, then only digits, any case.
        {0xD0000, 0x22, BT, "DS1234", true},
        {0xD0000, 0x22, BLE, "ds1234", true},
        {0xD0000, 0x22, BLE, "IX5M0042", true},
        {0xD0000, 0x22, BLE, "RATIO-117", true},
        {0xD0000, 0x22, BLE, "DS12a", false},
        {0xD0000, 0x22, BLE, "iX3M 2", false},
        // The model number's two bytes as letters, then only digits: the model's own.
        {0x40002, 0x4552, BLE, "ER012345", true},
        {0x40002, 0x4651, BLE, "FQ001124", true},
        {0x40002, 0x4552, BLE, "FQ001124", false},
        {0x40002, 0x4552, BLE, "ER01234X", false},
        {0x40003, 0x4744, BLE, "GD123456", true},
        {0x40002, 0x4552, BT, "ER012345", false},
        // Cressi: the model in lower-case hex, '_', then hex digits; models of the family's list.
        {0x70002, 1, BLE, "a_1F3c", true},
        {0x70002, 1, BLE, "9_0042", true},
        {0x70002, 1, BLE, "6_0042", false},
        {0x70002, 1, BLE, "a_12g", false},
        {0x70002, 1, BLE, "A_12", false},
        {0x70002, 1, BLE, "a-12", false},
        // Halcyon: "H" and two digits, or ten digits or more with the model at the 5th and 6th.
        {0x180000, 7, BLE, "H07", true},
        {0x180000, 1, BLE, "H07 Symbios", true},
        {0x180000, 1, BLE, "H02", false},
        {0x180000, 1, BLE, "0000070000", true},
        {0x180000, 1, BLE, "00000100001", true},
        {0x180000, 1, BLE, "000001000", false},
        {0x180000, 1, BLE, "0000080000", false},
        {0x180000, 1, BLE, "00000700x0", false},
        // No names: any key of a family without them, any family for another transport.
        {0x10002, 0x0A, BLE, "Perdix", false},
        {0x10002, 0x0A, BT, "Vyper", false},
        {0x20000, 0, BLE, "Sensus", false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(bluetoothNameMatches(c.family, c.model, c.transport, c.name), c.fits)
            << std::hex << "family 0x" << c.family << " model 0x" << c.model << " transport 0x" << c.transport
            << " name '" << c.name << "'";
}

// Among a family's models, the one whose number the name carries.
TEST(BluetoothNames, WhoseNumberANameCarries) {
    const NameCase cases[] = {
        {0x40002, 0x4552, BLE, "ER012345", true},
        {0x40002, 0x4653, BLE, "ER012345", false},
        {0x70002, 2, BLE, "2_00ff", true},
        {0x70002, 1, BLE, "2_00ff", false},
        {0x180000, 7, BLE, "H07", true},
        {0x180000, 1, BLE, "H07", false},
        {0xA0001, 11, BLE, "Perdix 2", false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(bluetoothNameCarriesModel(c.family, c.model, c.name), c.fits)
            << std::hex << "family 0x" << c.family << " model 0x" << c.model << " name '" << c.name << "'";
}

}  // namespace
