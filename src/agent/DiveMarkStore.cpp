/*
 * Encodes and stores the incremental-download marks and the upload-under-way entries in the
 * profile. Entry names are built from the driver code and serial with escape, so read finds a
 * code's entries by prefix and unescapes the serial back; mark values are the dive start and an
 * optional fingerprint joined by '|', checked by fromText. store and forget each run one profile
 * edit, while write joins an edit the caller already holds. The under-way entry holds serial, mark
 * and a SHA-256 digest separated by tabs.
 */
#include "agent/DiveMarkStore.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"

namespace dive_marks {

namespace {

const char kHex[] = "0123456789ABCDEF";

std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Only ASCII letters and digits pass; every other byte, including '-', '_' and bytes from
        // 0x80, becomes '-' and two upper-case digits, so "a_b" gives "a-5Fb".
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '-';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Upper case only, the case escape writes, so a lower-case escape in a name is rejected.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for a name that escape() cannot have made.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '-') {
            if (!std::isalnum(c)) return false;
            out += static_cast<char>(c);
            continue;
        }
        // A '-' needs two digits after it: for "-5" (size 2) the check fails at i = 0.
        if (i + 2 >= text.size()) return false;
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The 19-character shape of a start: digits where the pattern has 'd', the separators exactly as
// shown.
bool isStart(const std::string& when) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    if (when.size() != sizeof shape - 1) return false;
    for (std::size_t i = 0; i < when.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(when[i])) != 0;
        if (shape[i] == 'd' ? !digit : when[i] != shape[i]) return false;
    }
    return true;
}

// An even count of upper-case hexadecimal digits; the empty string passes and means no
// fingerprint.
bool isFingerprint(const std::string& hex) {
    if (hex.size() % 2 != 0) return false;
    for (char c : hex)
        if (hexDigit(c) < 0) return false;
    return true;
}

std::string prefix(const std::string& code) {
    return profile_keys::kNewestDive + escape(code);
}

}  // namespace

std::string key(const std::string& code, const std::string& serial) {
    // Because escape never leaves '_' in its output, the '_' before the serial cannot be confused
    // with one inside the code or serial.
    return serial.empty() ? prefix(code) : prefix(code) + "_" + escape(serial);
}

std::string toText(const DiveMark& mark) {
    return mark.fingerprint.empty() ? mark.when : mark.when + "|" + mark.fingerprint;
}

DiveMark fromText(const std::string& text) {
    const std::size_t bar = text.find('|');
    DiveMark mark{text.substr(0, bar), bar == std::string::npos ? std::string() : text.substr(bar + 1)};
    // A '|' with nothing after it is rejected, since toText writes the bar only before a
    // fingerprint.
    if ((!mark.when.empty() && !isStart(mark.when)) || !isFingerprint(mark.fingerprint) ||
        (bar != std::string::npos && mark.fingerprint.empty()))
        return DiveMark();
    return mark;
}

DiveMarks read(const std::string& code) {
    DiveMarks marks;
    const std::string own = prefix(code);
    for (const std::string& name : ProfileStore::current().names()) {
        std::string serial;
        // The bare prefix is the mark of a computer without a serial and is filed under the empty
        // serial.
        if (name != own) {
            // Another code's names never match here: code "A_B" escapes to "A-5FB", which does not
            // start with the prefix of "A" followed by '_'.
            if (name.compare(0, own.size() + 1, own + "_") != 0) continue;
            if (!unescape(name.substr(own.size() + 1), serial) || serial.empty()) continue;
        }
        const std::string text = ProfileStore::current().read(name);
        const DiveMark mark = fromText(text);
        if (mark.empty()) {
            SV_LOG("WARNING",
                   "The profile entry %s is not a dive mark ('%s'): every dive of that computer is "
                   "downloaded",
                   name.c_str(), text.c_str());
            continue;
        }
        marks[serial] = mark;
    }
    return marks;
}

void write(ProfileStore::Edit& edit, const std::string& code, const std::string& serial,
           const DiveMark& mark) {
    edit.write(key(code, serial), toText(mark));
}

bool store(const std::string& code, const std::string& serial, const DiveMark& mark) {
    const std::string name = key(code, serial);
    const bool written =
        ProfileStore::current().edit([&](ProfileStore::Edit& edit) { write(edit, code, serial, mark); });
    if (written)
        SV_LOG("INFO", "Newest dive that left the agent for %s: %s", name.c_str(), toText(mark).c_str());
    else
        SV_LOG("WARNING", "The newest dive's mark for %s could not be kept: its dives are downloaded again",
               name.c_str());
    return written;
}

int forget(const std::string& code) {
    const std::string own = prefix(code);
    int dropped = 0;
    // The count is taken inside the edit; -1 instead of a count separates a failed write from a
    // code that had no marks.
    const bool written = ProfileStore::current().edit([&](ProfileStore::Edit& edit) {
        dropped = 0;
        for (const std::string& name : edit.names())
            if ((name == own || name.compare(0, own.size() + 1, own + "_") == 0) && edit.remove(name))
                ++dropped;
    });
    return written ? dropped : -1;
}

std::string noNewDivesText(const DiveMark& since) {
    if (since.when.empty()) return "No new dives since the last upload";
    // The minute is what the computers show; the seconds are 00 for the own drivers.
    return "No new dives since " + since.when.substr(0, 16);
}

std::string underWayKey(const std::string& code) {
    return profile_keys::kUploadUnderWay + escape(code);
}

std::string underWayValue(const std::string& serial, const DiveMark& newest, const std::string& document) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    std::string hex;
    // SHA-256 gives 32 bytes, so the digest field is 64 upper-case digits; if EVP_Digest fails it
    // stays empty and becomes "-".
    if (EVP_Digest(document.data(), document.size(), digest, &size, EVP_sha256(), nullptr) == 1) {
        for (unsigned int i = 0; i < size; ++i) {
            hex += kHex[digest[i] >> 4];
            hex += kHex[digest[i] & 0x0F];
        }
    }
    if (hex.empty()) hex = "-";  // never an empty entry: it would read as none
    return serial + "\t" + toText(newest) + "\t" + hex;
}

UnderWay readUnderWay(const std::string& code) {
    const std::string text = ProfileStore::current().read(underWayKey(code));
    if (text.empty()) return UnderWay();
    UnderWay entry;
    const std::size_t first = text.find('\t');
    const std::size_t second = first == std::string::npos ? std::string::npos : text.find('\t', first + 1);
    if (second == std::string::npos) {
        entry.digest = text;  // edited by hand: still an upload under way
        return entry;
    }
    entry.serial = text.substr(0, first);
    entry.newest = text.substr(first + 1, second - first - 1);
    entry.digest = text.substr(second + 1);
    // An empty third field would make empty() true and hide the entry, hence "-".
    if (entry.digest.empty()) entry.digest = "-";
    return entry;
}

std::string underWayText(const std::string& code, const UnderWay& entry) {
    // An unreadable mark gives an empty start, and the message then names only the code.
    const DiveMark newest = fromText(entry.newest);
    std::string dives = "the dives of " + code;
    if (!newest.when.empty()) dives += " up to " + newest.when.substr(0, 16);
    return "An upload of " + dives +
           " was under way when the agent ended, before its outcome was recorded: Sorvane may have received "
           "them already. Check your uploads on Sorvane before sending them again";
}

}  // namespace dive_marks
