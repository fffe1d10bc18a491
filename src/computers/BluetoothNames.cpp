/*
 * Decides from the name a Bluetooth device advertises whether it may belong to a libdivecomputer
 * family, and whether the name carries one model's own number. A static table gives each family
 * the transports it is found over, one matching rule, and either name keys or model numbers.
 * namesOf picks a family's row, and both exported functions dispatch on that row's rule. Letter
 * case is folded for ASCII only. The Oceanic, Cressi and Halcyon rules build the expected text
 * from a model number instead of from stored keys.
 */
#include "computers/BluetoothNames.h"

#include <cstdio>
#include <vector>

#include "computers/libdc_abi.h"

namespace {

// dc_family_t values of the families that have names.
constexpr unsigned int kEonSteel = 0x10005;
constexpr unsigned int kUwatecSmart = 0x30002;
constexpr unsigned int kOceanicAtom2 = 0x40002;
constexpr unsigned int kPelagicI330R = 0x40003;
constexpr unsigned int kMaresIconHD = 0x50003;
constexpr unsigned int kHwFrog = 0x60001;
constexpr unsigned int kHwOstc3 = 0x60002;
constexpr unsigned int kCressiGoa = 0x70002;
constexpr unsigned int kShearwaterPredator = 0xA0000;
constexpr unsigned int kShearwaterPetrel = 0xA0001;
constexpr unsigned int kDiveSystem = 0xD0000;
constexpr unsigned int kTecdiving = 0xF0000;
constexpr unsigned int kMcLean = 0x100000;
constexpr unsigned int kDeepSix = 0x130000;
constexpr unsigned int kDeepblu = 0x150000;
constexpr unsigned int kOceans = 0x160000;
constexpr unsigned int kDivesoft = 0x170000;
constexpr unsigned int kHalcyon = 0x180000;

// Masks the caller's transport so that only the two Bluetooth bits can ever match a row.
constexpr unsigned int kBoth = DC_TRANSPORT_BLUETOOTH | DC_TRANSPORT_BLE;

enum class Rule {
    Name,          // the whole name, any case
    Prefix,        // the name starts with the key, any case
    PrefixDigits,  // the key (any case), then only decimal digits
    Oceanic,       // the model number's two bytes as letters, then only digits
    Cressi,        // the model in lower-case hex, '_', then only hex digits
    Halcyon,       // "H" and the model in two digits, or ten digits or more with the model at the 5th
};

// One row of the table: the families it covers share its transports, rule and keys. Keys are empty
// for the number-based rules, and models is empty for every other row.
struct FamilyNames {
    std::vector<unsigned int> families;
    unsigned int transports;
    Rule rule;
    std::vector<std::string> keys;
    std::vector<unsigned int> models;  // Cressi and Halcyon: the numbers a name may carry
};

// Built once, on the first call, as a function-local static and returned by reference. namesOf
// hands out pointers into it, and these stay valid for the whole run.
const std::vector<FamilyNames>& table() {
    // clang-format off
    static const std::vector<FamilyNames> names = {
        {{kUwatecSmart}, DC_TRANSPORT_BLE, Rule::Name,
         {"G2", "Aladin", "HUD", "A1", "A2", "G2 TEK", "Galileo 3", "Luna 2.0 AI", "Luna 2.0"}, {}},
        {{kEonSteel}, DC_TRANSPORT_BLE, Rule::Prefix,
         {"EON Steel", "EON Core", "Suunto D5", "EON Steel Black"}, {}},
        {{kHwFrog, kHwOstc3}, kBoth, Rule::Prefix, {"OSTC", "FROG"}, {}},
        {{kShearwaterPredator, kShearwaterPetrel}, kBoth, Rule::Name,
         {"Predator", "Petrel", "NERD", "NERD 2", "Perdix", "Teric", "Peregrine", "Petrel 3", "Perdix 2",
          "Peregrine TX", "Tern"},
         {}},
        {{kTecdiving}, DC_TRANSPORT_BLUETOOTH, Rule::Name, {"DiveComputer"}, {}},
        {{kMaresIconHD}, DC_TRANSPORT_BLE, Rule::Prefix,
         {"Mares bluelink pro", "Mares Genius", "Sirius", "Quad Ci", "Puck4", "Puck Lite"}, {}},
        {{kDiveSystem}, kBoth, Rule::PrefixDigits, {"DS", "IX5M", "RATIO-"}, {}},
        // The library lists the numbers it knows; any model's own number is taken
        // here, so a name picks out the one model it carries.
        {{kOceanicAtom2, kPelagicI330R}, DC_TRANSPORT_BLE, Rule::Oceanic, {}, {}},
        {{kMcLean}, kBoth, Rule::Name, {"McLean Extreme"}, {}},
        {{kDeepSix}, DC_TRANSPORT_BLE, Rule::Name, {"EXCURSION", "Crest-CR4", "CENTAURI", "ALPHA"}, {}},
        {{kDeepblu}, DC_TRANSPORT_BLE, Rule::Name, {"COSMIQ"}, {}},
        {{kOceans}, DC_TRANSPORT_BLE, Rule::Prefix, {"S1"}, {}},
        {{kDivesoft}, DC_TRANSPORT_BLE, Rule::Prefix, {"Freedom", "Liberty"}, {}},
        {{kCressiGoa}, DC_TRANSPORT_BLE, Rule::Cressi, {}, {1, 2, 3, 4, 5, 9, 10}},
        {{kHalcyon}, DC_TRANSPORT_BLE, Rule::Halcyon, {}, {1, 7}},
    };
    // clang-format on
    return names;
}

const FamilyNames* namesOf(unsigned int family) {
    // Linear search: a family listed in several rows takes the first one. An unlisted family gives
    // null, which both exported functions treat as no match.
    for (const FamilyNames& row : table())
        for (unsigned int f : row.families)
            if (f == family) return &row;
    return nullptr;
}

// ASCII only: the library compares bytes, not letters of a locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsNoCase(const std::string& name, const std::string& key) {
    // A key longer than the name can never be its prefix; this check also keeps the index below in
    // range.
    if (name.size() < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (lower(name[i]) != lower(key[i])) return false;
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// True for an empty tail, so a name that is exactly the key passes the PrefixDigits rule.
bool onlyDigitsFrom(const std::string& name, std::size_t from) {
    for (std::size_t i = from; i < name.size(); ++i)
        if (!isDigit(name[i])) return false;
    return true;
}

bool oceanic(const std::string& name, unsigned int model) {
    // Example: model 0x4142 fits "AB" followed by digits, such as "AB1234" or just "AB". A model
    // above 0xFFFF has no two-byte form and never fits.
    return model <= 0xFFFF && name.size() >= 2 && name[0] == static_cast<char>(model >> 8) &&
           name[1] == static_cast<char>(model & 0xFF) && onlyDigitsFrom(name, 2);
}

bool cressi(const std::string& name, unsigned int model) {
    char hex[16];
    // Example: model 10 gives "a_" with n = 2, so "a_3F" fits while "A_3F" does not. This prefix
    // is compared case-sensitively, though the hex digits after it may be upper case.
    const int n = std::snprintf(hex, sizeof hex, "%x_", model);
    if (n <= 0 || name.compare(0, static_cast<std::size_t>(n), hex) != 0) return false;
    for (std::size_t i = static_cast<std::size_t>(n); i < name.size(); ++i)
        if (!isHexDigit(name[i])) return false;
    return true;
}

bool halcyon(const std::string& name, unsigned int model) {
    // Two decimal digits cannot hold a model above 99.
    if (model > 99) return false;
    const char two[] = {static_cast<char>('0' + model / 10), static_cast<char>('0' + model % 10), '\0'};
    // Example: model 7 gives "07". "H07" fits here (upper-case H only), and "1234075678" fits
    // below, having ten digits with "07" at index 4.
    if (name.size() >= 3 && name[0] == 'H' && name.compare(1, 2, two) == 0) return true;
    return name.size() >= 10 && onlyDigitsFrom(name, 0) && name.compare(4, 2, two) == 0;
}

// Only the three number-based rules can carry a model. For the other rules this is false, so
// bluetoothNameCarriesModel never picks a model out in those families.
bool carries(Rule rule, const std::string& name, unsigned int model) {
    switch (rule) {
        case Rule::Oceanic:
            return oceanic(name, model);
        case Rule::Cressi:
            return cressi(name, model);
        case Rule::Halcyon:
            return halcyon(name, model);
        default:
            return false;
    }
}

}  // namespace

bool bluetoothNameMatches(unsigned int family, unsigned int model, unsigned int transport,
                          const std::string& name) {
    const FamilyNames* row = namesOf(family);
    // Example: a row offering only DC_TRANSPORT_BLE refuses a device found over
    // DC_TRANSPORT_BLUETOOTH, and a transport with neither bit set is refused by every row.
    if (!row || !(transport & kBoth & row->transports)) return false;
    switch (row->rule) {
        case Rule::Name:
            for (const std::string& key : row->keys)
                if (name.size() == key.size() && startsNoCase(name, key)) return true;
            return false;
        case Rule::Prefix:
            for (const std::string& key : row->keys)
                if (startsNoCase(name, key)) return true;
            return false;
        case Rule::PrefixDigits:
            for (const std::string& key : row->keys)
                if (startsNoCase(name, key) && onlyDigitsFrom(name, key.size())) return true;
            return false;
        case Rule::Oceanic:
            // There is no list of numbers here: the caller's model decides, so the name matches
            // only the model it carries.
            return oceanic(name, model);
        case Rule::Cressi:
        case Rule::Halcyon:
            for (unsigned int number : row->models)
                if (carries(row->rule, name, number)) return true;
            return false;
    }
    return false;
}

bool bluetoothNameCarriesModel(unsigned int family, unsigned int model, const std::string& name) {
    const FamilyNames* row = namesOf(family);
    return row && carries(row->rule, name, model);
}
