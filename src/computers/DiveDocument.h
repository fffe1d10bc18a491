#pragma once

#include <string>

#include "computers/Computer.h"

// The dive profile document: one line of XML, no declaration, no blanks between
// elements, numbers with "." whatever the locale.
namespace DiveDocument {

// Number forms of the document. None of them looks at the C or C++ locale.
std::string fixed6(double v);   // "%f": 20.000000
std::string fixed1(double v);   // "%.1f": 3.3
std::string fixed0(float v);    // "%.0f": 66
std::string general(double v);  // stream default: 16, 20.5, 1024, 1e+06
std::string integer(long long v);

extern const char* const SUUNTO_START;
extern const char* const MARES_START;
extern const char* const END;

// Suunto: every element always present.
void appendSuuntoDive(std::string& document, const DiveData& dive);

enum class SuuntoEvent { Ascent, Error, Bookmark, Surface, Deco };
void appendSuuntoSample(std::string& samples, double seconds, double metres);
void appendSuuntoEvent(std::string& samples, SuuntoEvent event);
void appendSuuntoSwitch(std::string& samples, double value);

// Mares: each element only when its value is not zero (texts: not empty).
void appendMaresDive(std::string& document, const DiveData& dive);
// One sample; the ALARM element follows when the code or a flag is set.
void appendMaresSample(std::string& samples, int seconds, double metres, int alarm, bool f8, bool f4);

}  // namespace DiveDocument
