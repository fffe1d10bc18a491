/*
 * Reads an uploaded dive-log XML document into a DiveLog. parse checks the root "profile" element
 * and its REPGROUP, takes vendor and model from "device" to choose a flavour, and reads each DIVE
 * child with readDive. readSamples builds the time-ordered depth profile, the events and the
 * maximum depth. Values that are not numbers do not stop the reading; they become warnings on
 * their dive, capped by warn.
 */
#include "DiveParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "MiniXml.h"

namespace DiveParser {

namespace {

constexpr std::size_t MAX_WARNINGS = 20;

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The first 20 warnings are kept, then one closing note is added and later ones are dropped, so a
// dive holds at most 21.
void warn(Dive& dive, const std::string& what) {
    if (dive.warnings.size() < MAX_WARNINGS) {
        dive.warnings.push_back(what);
    } else if (dive.warnings.size() == MAX_WARNINGS) {
        dive.warnings.push_back("more values could not be read");
    }
}

std::optional<double> number(Dive& dive, const MiniXml::Element& e) {
    const auto value = parseNumber(e.text);
    // The value is trimmed and cut to 40 characters in the message.
    if (!value) warn(dive, e.name + " '" + trim(e.text).substr(0, 40) + "' is not a number");
    return value;
}

void readSamples(Dive& dive, const MiniXml::Element& samples) {
    // Each "t" sets the time for the "d", ALARM and SWITCH entries after it; entries before any
    // "t" are at 0 s, and an unreadable "t" keeps the previous time.
    double now = 0;
    for (const auto& item : samples.children) {
        if (item->name == "t") {
            if (const auto t = number(dive, *item)) now = *t;
        } else if (item->name == "d") {
            if (const auto d = number(dive, *item)) dive.profile.push_back({now, *d});
        } else if (item->name == "ALARM") {
            dive.events.push_back({now, trim(item->text)});
        } else if (item->name == "SWITCH") {
            dive.events.push_back({now, "gas switch " + trim(item->text)});
        }
    }
    // The library hands samples over in its own order; a profile is drawn in time order.
    std::stable_sort(dive.profile.begin(), dive.profile.end(),
                     [](const ProfilePoint& a, const ProfilePoint& b) { return a.seconds < b.seconds; });
    // maxDepth stays empty when the profile is empty.
    for (const auto& p : dive.profile)
        if (!dive.maxDepth || p.metres > *dive.maxDepth) dive.maxDepth = p.metres;
}

Dive readDive(const MiniXml::Element& e, Flavour flavour) {
    Dive dive;
    for (const auto& item : e.children) {
        if (item->name == "DATE") {
            dive.date = trim(item->text);
        } else if (item->name == "TIME") {
            dive.time = trim(item->text);
        } else if (item->name == "DURATION") {
            // Durations are seconds in libdivecomputer documents and minutes otherwise: 45 becomes
            // 2700 s.
            if (const auto d = number(dive, *item))
                dive.durationSeconds = flavour == Flavour::Libdivecomputer ? *d : *d * 60;
        } else if (item->name == "TEMPERATURE") {
            dive.temperature = number(dive, *item);
        } else if (item->name == "SAMPLES") {
            readSamples(dive, *item);
        }
    }
    return dive;
}

}  // namespace

const char* flavourName(Flavour flavour) {
    switch (flavour) {
        case Flavour::Suunto:
            return "Suunto";
        case Flavour::Mares:
            return "Mares";
        case Flavour::Libdivecomputer:
            return "libdivecomputer";
        case Flavour::Other:
            break;
    }
    return "other";
}

std::optional<double> parseNumber(const std::string& raw) {
    const std::string text = trim(raw);
    // Blank text and a leading '+' give no value.
    if (text.empty() || text[0] == '+') return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole text must be read and the value finite: "12m", "inf" and "nan" give no value.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

DiveLog parse(const std::string& document) {
    if (trim(document).empty()) throw DocumentError("the upload holds no dive profile document");
    std::unique_ptr<MiniXml::Element> root;
    try {
        root = MiniXml::parse(document);
    } catch (const MiniXml::ParseError& e) {
        throw DocumentError(std::string("the document is not well-formed XML: ") + e.what());
    }
    if (root->name != "profile")
        throw DocumentError("the document's root element is '" + root->name + "', not 'profile'");
    const MiniXml::Element* group = root->child("REPGROUP");
    if (!group) throw DocumentError("the document has no REPGROUP element");

    DiveLog log;
    // Without a device element the flavour stays the DiveLog default; a device without a vendor is
    // taken as a libdivecomputer document.
    if (const MiniXml::Element* device = root->child("device")) {
        const MiniXml::Element* vendor = device->child("vendor");
        if (const MiniXml::Element* model = device->child("model")) log.model = trim(model->text);
        if (!vendor) {
            log.flavour = Flavour::Libdivecomputer;
        } else {
            log.vendor = trim(vendor->text);
            log.flavour = log.vendor == "Suunto"  ? Flavour::Suunto
                          : log.vendor == "Mares" ? Flavour::Mares
                                                  : Flavour::Other;
        }
    }
    // Only DIVE children are read; other elements of REPGROUP are ignored.
    for (const auto& e : group->children)
        if (e->name == "DIVE") log.dives.push_back(readDive(*e, log.flavour));
    return log;
}

}  // namespace DiveParser
