/*
 * Builds the dive profile document as text: a caller starts with SUUNTO_START or MARES_START,
 * appends one DIVE element per dive and closes with END. Each dive's SAMPLES text is built first
 * with the sample, event and switch appenders, kept in DiveData, then copied in whole by the dive
 * appender. Every number goes through std::to_chars, so the locale never changes the output.
 */
#include "computers/DiveDocument.h"

#include <charconv>

namespace DiveDocument {

namespace {

template <typename T, typename... Args>
std::string toChars(T v, Args... args) {
    char buffer[400];  // the longest fixed form of a double is about 330 characters
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, args...);
    // result.ptr marks the end of what to_chars wrote; no terminating NUL is added.
    return std::string(buffer, result.ptr);
}

// The value goes in as it stands, without escaping, which lets SAMPLES carry its nested elements.
void element(std::string& out, const char* name, const std::string& value) {
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

std::string fixed6(double v) {
    return toChars(v, std::chars_format::fixed, 6);
}
std::string fixed1(double v) {
    return toChars(v, std::chars_format::fixed, 1);
}
std::string fixed0(float v) {
    return toChars(v, std::chars_format::fixed, 0);
}
std::string general(double v) {
    return toChars(v, std::chars_format::general, 6);
}
std::string integer(long long v) {
    return toChars(v);
}

const char* const SUUNTO_START =
    "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device><REPGROUP>";
const char* const MARES_START =
    "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model></device><REPGROUP>";
const char* const END = "</REPGROUP></profile>";

void appendSuuntoDive(std::string& out, const DiveData& d) {
    out += "<DIVE>";
    element(out, "DATE", d.date);
    element(out, "TIME", d.time);
    // Seconds become whole minutes, rounded: 4000 s is 66.67, written "67".
    element(out, "DURATION", fixed0(static_cast<float>(d.duration) / 60.0f));
    element(out, "TEMPERATURE", fixed6(d.temperature));
    element(out, "ALTITUDE", general(d.altitude));
    // Computed in long long: 1 h 30 min gives 5400 seconds.
    element(out, "SURFACEINTERVAL", integer(d.surface_hours * 3600LL + d.surface_minutes * 60LL));
    out += "<GASES><MIX><MIXNAME>1</MIXNAME><O2>";
    out += fixed6(d.o2_percent / 100);
    out += "</O2><N2>";
    // N2 is one minus the O2 fraction written before it, and helium is always 0.0.
    out += fixed6(1 - d.o2_percent / 100);
    out += "</N2><HE>0.0</HE></MIX></GASES>";
    out += "<PROGRAM>";
    element(out, "PRESSTART", fixed6(d.pressure_start));
    element(out, "PRESEND", fixed6(d.pressure_end));
    element(out, "TEMPEND", fixed6(d.temperature_end));
    element(out, "REPDIVENUM", integer(d.repetitive_dive));
    element(out, "TEMPAIR", fixed6(d.temperature_air));
    out += "</PROGRAM>";
    element(out, "SAMPLES", d.samples);
    out += "</DIVE>";
}

void appendSuuntoSample(std::string& out, double seconds, double metres) {
    element(out, "t", fixed6(seconds));
    element(out, "d", fixed6(metres));
}

void appendSuuntoEvent(std::string& out, SuuntoEvent event) {
    // A value outside the five cases writes nothing.
    switch (event) {
        case SuuntoEvent::Ascent:
            out += "<ALARM>ASCENT</ALARM>";
            break;
        case SuuntoEvent::Error:
            out += "<ALARM>ERROR</ALARM>";
            break;
        case SuuntoEvent::Bookmark:
            out += "<ALARM>BOOKMARK</ALARM>";
            break;
        case SuuntoEvent::Surface:
            out += "<ALARM>SURFACE</ALARM>";
            break;
        case SuuntoEvent::Deco:
            out += "<ALARM>DECO</ALARM>";
            break;
    }
}

void appendSuuntoSwitch(std::string& out, double value) {
    element(out, "SWITCH", fixed6(value));
}

void appendMaresDive(std::string& out, const DiveData& d) {
    out += "<DIVE>";
    if (!d.date.empty()) element(out, "DATE", d.date);
    if (!d.time.empty()) element(out, "TIME", d.time);
    if (d.duration != 0) element(out, "DURATION", integer(d.duration));
    // The zero test also drops a true reading of zero, such as a temperature of 0.
    if (d.temperature != 0) element(out, "TEMPERATURE", general(d.temperature));
    if (d.altitude != 0) element(out, "ALTITUDE", general(d.altitude));
    if (d.surface_hours != 0 || d.surface_minutes != 0)
        element(out, "SURFACEINTERVAL", integer(d.surface_hours * 3600LL + d.surface_minutes * 60LL));
    if (d.o2_percent != 0) {
        out += "<GASES>";
        // Unlike the Suunto form, MIX holds the oxygen value itself, written by general.
        element(out, "MIX", general(d.o2_percent));
        out += "</GASES>";
    }
    out += "<PROGRAM>";
    if (d.pressure_start != 0) element(out, "PRESSTART", general(d.pressure_start));
    if (d.pressure_end != 0) element(out, "PRESEND", general(d.pressure_end));
    if (d.temperature_end != 0) element(out, "TEMPEND", general(d.temperature_end));
    if (d.repetitive_dive != 0) element(out, "REPDIVENUM", integer(d.repetitive_dive));
    if (d.temperature_air != 0) element(out, "TEMPAIR", general(d.temperature_air));
    out += "</PROGRAM>";
    if (!d.samples.empty()) element(out, "SAMPLES", d.samples);
    out += "</DIVE>";
}

void appendMaresSample(std::string& out, int seconds, double metres, int alarm, bool f8, bool f4) {
    element(out, "t", integer(seconds));
    // Whole seconds and one decimal of depth: 3.27 m is "3.3".
    element(out, "d", fixed1(metres));
    if (alarm == 0 && !f8 && !f4) return;
    out += "<ALARM>";
    // The code comes first, then each flag padded by two spaces: alarm 2 with f8 gives "2  F_8  ".
    if (alarm != 0) out += integer(alarm);
    if (f8) out += "  F_8  ";
    if (f4) out += "  F_4  ";
    out += "</ALARM>";
}

}  // namespace DiveDocument
