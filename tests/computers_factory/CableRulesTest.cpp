// The udev rule the build writes from the cable table: every known cable is
// given to the user at the desktop, and the file is rule syntax udev accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/KnownAdapters.h"
#include "support/TestPaths.h"

namespace {

// One KEY{attribute} OP "value" item of a rule; attribute stays empty when the key has no braces,
// and value is the text between the quotes without them.
struct Token {
    std::string key, attribute, op, value;
};

// One rule line as udev reads it: KEY[{attr}] OP "value", separated by
// commas. Only keys and operators udev knows; an assignment to a key that
// only matches, or a match on one that only assigns, is refused. Returns
// the reason when the line is no rule, else fills `tokens`.
std::string parseRule(const std::string& line, std::vector<Token>& tokens) {
    // The sets fix which operators a key takes: matchOnly keys accept only == and !=, assignOnly
    // keys only the other operators, either keys both, and a key in none of the three is unknown.
    // Keys in withAttribute must carry braces.
    static const std::set<std::string> matchOnly = {"ACTION", "DEVPATH", "KERNEL", "SUBSYSTEM", "DRIVER", "KERNELS",
                                                    "SUBSYSTEMS", "DRIVERS", "ATTRS", "TAGS", "TEST", "PROGRAM",
                                                    "RESULT", "CONST"};
    static const std::set<std::string> assignOnly = {"OWNER", "GROUP", "MODE", "LABEL", "GOTO", "OPTIONS", "RUN",
                                                     "SECLABEL"};
    static const std::set<std::string> either = {"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG", "IMPORT"};
    static const std::set<std::string> withAttribute = {"ATTR", "ATTRS", "SYSCTL", "ENV", "SECLABEL"};
    tokens.clear();
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    blanks();
    while (true) {
        Token t;
        // A key is a run of uppercase letters and underscores. With none, the column of the first
        // other character is reported: in 'SUBSYSTEM=="tty", idVendor' the lowercase i sits at
        // column 18.
        while (i < line.size() && (std::isupper(static_cast<unsigned char>(line[i])) || line[i] == '_'))
            t.key += line[i++];
        if (t.key.empty()) return "no key at column " + std::to_string(i);
        if (!matchOnly.count(t.key) && !assignOnly.count(t.key) && !either.count(t.key))
            return "unknown key " + t.key;
        // The attribute is the text up to the first closing brace; a missing brace or empty braces
        // are refused.
        if (i < line.size() && line[i] == '{') {
            const std::size_t close = line.find('}', i);
            if (close == std::string::npos || close == i + 1) return "bad attribute of " + t.key;
            t.attribute = line.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        if (withAttribute.count(t.key) && t.attribute.empty()) return t.key + " needs an attribute";
        blanks();
        // Two-character operators are tried before "=", so "==" is never read as "=" with a stray
        // "=" left over.
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
            if (line.compare(i, std::char_traits<char>::length(op), op) == 0) {
                t.op = op;
                break;
            }
        }
        if (t.op.empty()) return "no operator after " + t.key;
        i += t.op.size();
        // Only == and != count as matches and every other operator is an assignment; -= is further
        // limited to TAG and SYMLINK.
        const bool match = t.op == "==" || t.op == "!=";
        if (match && assignOnly.count(t.key)) return t.key + " cannot be matched";
        if (!match && matchOnly.count(t.key)) return t.key + " cannot be assigned";
        if (t.op == "-=" && t.key != "TAG" && t.key != "SYMLINK") return t.key + " cannot take -=";
        blanks();
        if (i >= line.size() || line[i] != '"') return "value of " + t.key + " is not quoted";
        const std::size_t end = line.find('"', i + 1);
        if (end == std::string::npos) return "value of " + t.key + " is not closed";
        // The value is everything up to the next double quote and may be empty.
        t.value = line.substr(i + 1, end - i - 1);
        i = end + 1;
        tokens.push_back(t);
        blanks();
        // Trailing blanks were already skipped, so the line may end right after a value; otherwise
        // a comma must follow, and it must not be the last thing on the line.
        if (i == line.size()) return std::string();
        if (line[i] != ',') return "no comma after " + t.key;
        ++i;
        blanks();
        if (i == line.size()) return "a comma ends the line";
    }
}

// The rule lines of the file (comments and blank lines left out), or the
// first line that is no rule.
std::vector<std::vector<Token>> readRules(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened is reported as a failure and yields no rules.
    EXPECT_TRUE(in) << path;
    std::vector<std::vector<Token>> rules;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t");
        // Blank lines and lines whose first non-blank character is # are skipped, but number still
        // counts them, so reports give the file's own line numbers.
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<Token> tokens;
        const std::string error = parseRule(line, tokens);
        // A bad line is reported, and the tokens parsed before the error are still kept, so the
        // later checks run on the rest of the file.
        EXPECT_EQ(error, "") << path << ":" << number << ": " << line;
        rules.push_back(tokens);
    }
    return rules;
}

TEST(CableRules, TheParserRefusesWhatUdevRefuses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="067b", TAG+="uaccess")", ""},
        {R"(SUBSYSTEM=="tty",ATTRS{idVendor}=="067b",MODE="0660",GROUP="dialout")", ""},
        {R"(SUBSYSTEM=="tty", ATTRS{idVendor}="067b", TAG+="uaccess")", "ATTRS cannot be assigned"},
        {R"(SUBSYSTEM=="tty", TAG=="uaccess")", ""},  // TAG matches too ("TAG==" is udev's TAGS)
        {R"(SUBSYSTEM=="tty", MODE=="0660")", "MODE cannot be matched"},
        {R"(SUBSYSTEM=="tty", ATTRS=="067b")", "ATTRS needs an attribute"},
        {R"(SUBSYSTEM=="tty", TAG+="uaccess",)", "a comma ends the line"},
        {R"(SUBSYSTEM=="tty" TAG+="uaccess")", "no comma after SUBSYSTEM"},
        {R"(SUBSYSTEM=="tty", TAG+="uaccess)", "value of TAG is not closed"},
        {R"(SUBSYSTEM=="tty", TAG+=uaccess)", "value of TAG is not quoted"},
        {R"(SUBSYSTEM=="tty", SUBSYSTEMZ=="usb")", "unknown key SUBSYSTEMZ"},
        {R"(SUBSYSTEM=="tty", idVendor=="067b")", "no key at column 18"},
        {R"(SUBSYSTEM~"tty")", "no operator after SUBSYSTEM"},
    };
    for (const auto& [line, expected] : cases) {
        std::vector<Token> tokens;
        EXPECT_EQ(parseRule(line, tokens), expected) << line;
    }
}

// Every cable's tty, and every USB dive computer's hidraw (HID only) and USB
// device nodes, exactly once each.
TEST(CableRules, EveryCableAndUsbComputerOfTheTablesIsGivenToTheUserAtTheDesktop) {
    const auto rules = readRules(SORVANE_CABLE_RULES);
    std::set<std::string> tagged;
    for (const auto& rule : rules) {
        // Each rule is reduced to its SUBSYSTEM, ENV{DEVTYPE}, vendor and product matches, and
        // whether it adds the uaccess tag; a key the rule lacks stays empty.
        std::string subsystem, devtype, vendor, product;
        bool uaccess = false;
        for (const Token& t : rule) {
            if (t.key == "SUBSYSTEM" && t.op == "==") subsystem = t.value;
            if (t.key == "ENV" && t.attribute == "DEVTYPE" && t.op == "==") devtype = t.value;
            if (t.key == "ATTRS" && t.attribute == "idVendor" && t.op == "==") vendor = t.value;
            if (t.key == "ATTRS" && t.attribute == "idProduct" && t.op == "==") product = t.value;
            if (t.key == "TAG" && t.op == "+=" && t.value == "uaccess") uaccess = true;
        }
        EXPECT_TRUE(uaccess) << vendor << ":" << product;
        if (subsystem == "usb") {
            EXPECT_EQ(devtype, "usb_device") << "only the device node, not its interfaces";
        }
        // The entry "subsystem vendor:product" must be new, which catches a device given two
        // rules.
        EXPECT_TRUE(tagged.insert(subsystem + " " + vendor + ":" + product).second)
            << "twice: " << subsystem << " " << vendor << ":" << product;
    }
    std::set<std::string> expected;
    for (const platform::KnownAdapter& adapter : platform::kKnownAdapters)
        expected.insert(std::string("tty ") + adapter.vendor + ":" + adapter.product);
    // Every USB computer gives a usb entry, and HID ones also give a hidraw entry.
    for (const platform::UsbDiveComputer& computer : platform::kUsbDiveComputers) {
        if (computer.hid) expected.insert(std::string("hidraw ") + computer.vendor + ":" + computer.product);
        expected.insert(std::string("usb ") + computer.vendor + ":" + computer.product);
    }
    EXPECT_EQ(tagged, expected);
    // This count holds only if exactly one computer is not HID and no two entries collide: 3
    // adapters and 4 computers, 3 of them HID, give 3 + 4 + 3 = 10 = 3 + 2·4 − 1.
    EXPECT_EQ(expected.size(), std::size(platform::kKnownAdapters) + 2 * std::size(platform::kUsbDiveComputers) - 1);
}

// uaccess becomes an access list in 73-seat-late.rules: ours must come first.
TEST(CableRules, TheFileIsReadBeforeTheSeatRules) {
    const std::string file = platform::kCableRulesFile;
    const std::string name = file.substr(file.find_last_of('/') + 1);
    // The installed file must sit in the system rules directory, and its name must compare below
    // 73-seat-late.rules, since udev reads rule files in the lexical order of their names.
    EXPECT_EQ(file.substr(0, file.size() - name.size()), "/usr/lib/udev/rules.d/");
    EXPECT_LT(name, "73-seat-late.rules");
    // The file the build wrote must end in the same name as the one installed.
    EXPECT_EQ(std::string(SORVANE_CABLE_RULES).substr(std::string(SORVANE_CABLE_RULES).size() - name.size()), name);
}

}  // namespace
