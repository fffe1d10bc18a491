#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Reads the dives out of an uploaded dive profile document, in any of the three
// flavours the agent writes: the Suunto and Mares writers (vendor named, DURATION
// in minutes) and the libdivecomputer writer (no vendor, DURATION in seconds).
namespace DiveParser {

enum class Flavour { Suunto, Mares, Libdivecomputer, Other };
const char* flavourName(Flavour flavour);

struct ProfilePoint {
    double seconds = 0;
    double metres = 0;
};

struct DiveEvent {
    double seconds = 0;
    std::string label;
};

struct Dive {
    std::string date;
    std::string time;
    std::optional<double> durationSeconds;
    std::optional<double> maxDepth;  // metres, the deepest sample
    std::optional<double> temperature;
    std::vector<ProfilePoint> profile;  // in time order
    std::vector<DiveEvent> events;
    std::vector<std::string> warnings;  // values that could not be read
};

struct DiveLog {
    Flavour flavour = Flavour::Other;
    std::string vendor;
    std::string model;
    std::vector<Dive> dives;
};

// A document that cannot be read as a dive profile document.
struct DocumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

DiveLog parse(const std::string& document);

// A decimal number as the writers produce it ("20.000000", "05", "-1.5"); finite only.
std::optional<double> parseNumber(const std::string& text);

}  // namespace DiveParser
