/*
 * Checks the text DiveDocument writes for dives: number formats, the Suunto and Mares dive
 * elements, the envelopes around them, and that a decimal-comma locale still leaves points in the
 * output. Suunto dives write every element, with zeros and empty texts when nothing is set, while
 * Mares dives write only what is set. Each test builds a DiveData, appends samples and events to
 * its sample text, appends the dive to a string and compares the whole text.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "computers/DiveDocument.h"

namespace {

using namespace DiveDocument;

// fixed6 and fixed1 keep six and one decimals, and fixed0 gives whole numbers, so 3970 / 60 =
// 66.17 still gives 66. general keeps six significant digits, so 123456.7 becomes 123457 and 1e6
// switches to exponent form.
TEST(DiveDocumentNumbers, Forms) {
    EXPECT_EQ(fixed6(20), "20.000000");
    EXPECT_EQ(fixed6(3.3528), "3.352800");
    EXPECT_EQ(fixed6(-0.5), "-0.500000");
    EXPECT_EQ(fixed1(29.1), "29.1");
    EXPECT_EQ(fixed1(3.25), "3.2");  // the binary value lies just below the half
    EXPECT_EQ(fixed0(3960.0f / 60.0f), "66");
    EXPECT_EQ(fixed0(3970.0f / 60.0f), "66");
    EXPECT_EQ(fixed0(0.0f), "0");
    EXPECT_EQ(general(16), "16");
    EXPECT_EQ(general(20.5), "20.5");
    EXPECT_EQ(general(1024), "1024");
    EXPECT_EQ(general(1e6), "1e+06");
    EXPECT_EQ(general(0.1), "0.1");
    EXPECT_EQ(general(123456.7), "123457");
    EXPECT_EQ(integer(13260), "13260");
    EXPECT_EQ(integer(-3), "-3");
}

// One Suunto dive with every field set, shared by the whole-dive and locale tests. Its 3 h 41 min
// surface interval is written as 3 × 3600 + 41 × 60 = 13260 s, and its 3960 s duration as 66.
DiveData suuntoDive() {
    DiveData d;
    d.date = "2009-07-04";
    d.time = "10:58:00";
    d.duration = 3960;
    d.temperature = 20;
    d.altitude = 3;
    d.surface_hours = 3;
    d.surface_minutes = 41;
    d.o2_percent = 32;
    d.pressure_start = 200;
    d.repetitive_dive = 2;
    d.temperature_end = 19;
    d.temperature_air = 25.5;
    appendSuuntoSample(d.samples, 0, 0);
    appendSuuntoSample(d.samples, 20, 3.3528);
    appendSuuntoEvent(d.samples, SuuntoEvent::Ascent);
    appendSuuntoSwitch(d.samples, 32);
    return d;
}

// The expected text for suuntoDive(): O2 at 32 % becomes 0.32 with N2 as the rest, 0.68, and HE is
// written as 0.0.
const char* const kSuuntoDive =
    "<DIVE><DATE>2009-07-04</DATE><TIME>10:58:00</TIME><DURATION>66</DURATION>"
    "<TEMPERATURE>20.000000</TEMPERATURE><ALTITUDE>3</ALTITUDE><SURFACEINTERVAL>13260</SURFACEINTERVAL>"
    "<GASES><MIX><MIXNAME>1</MIXNAME><O2>0.320000</O2><N2>0.680000</N2><HE>0.0</HE></MIX></GASES>"
    "<PROGRAM><PRESSTART>200.000000</PRESSTART><PRESEND>0.000000</PRESEND><TEMPEND>19.000000</TEMPEND>"
    "<REPDIVENUM>2</REPDIVENUM><TEMPAIR>25.500000</TEMPAIR></PROGRAM>"
    "<SAMPLES><t>0.000000</t><d>0.000000</d><t>20.000000</t><d>3.352800</d><ALARM>ASCENT</ALARM>"
    "<SWITCH>32.000000</SWITCH></SAMPLES></DIVE>";

TEST(DiveDocumentSuunto, WholeDive) {
    std::string doc;
    appendSuuntoDive(doc, suuntoDive());
    EXPECT_EQ(doc, kSuuntoDive);
}

// With nothing set, every Suunto element is still written: N2 comes out as 1.000000 because no
// oxygen is given, and DATE and TIME stay empty.
TEST(DiveDocumentSuunto, EmptyRecordWritesZerosAndEmptyTexts) {
    std::string doc = SUUNTO_START;
    appendSuuntoDive(doc, DiveData{});
    doc += END;
    EXPECT_EQ(doc,
              "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device><REPGROUP>"
              "<DIVE><DATE></DATE><TIME></TIME><DURATION>0</DURATION><TEMPERATURE>0.000000</TEMPERATURE>"
              "<ALTITUDE>0</ALTITUDE><SURFACEINTERVAL>0</SURFACEINTERVAL>"
              "<GASES><MIX><MIXNAME>1</MIXNAME><O2>0.000000</O2><N2>1.000000</N2><HE>0.0</HE></MIX></GASES>"
              "<PROGRAM><PRESSTART>0.000000</PRESSTART><PRESEND>0.000000</PRESEND><TEMPEND>0.000000</TEMPEND>"
              "<REPDIVENUM>0</REPDIVENUM><TEMPAIR>0.000000</TEMPAIR></PROGRAM><SAMPLES></SAMPLES></DIVE>"
              "</REPGROUP></profile>");
}

TEST(DiveDocumentSuunto, GasAndEvents) {
    DiveData d;
    d.o2_percent = 21;
    std::string doc;
    appendSuuntoDive(doc, d);
    EXPECT_NE(doc.find("<O2>0.210000</O2><N2>0.790000</N2>"), std::string::npos);
    std::string s;
    for (SuuntoEvent e : {SuuntoEvent::Ascent, SuuntoEvent::Error, SuuntoEvent::Bookmark,
                          SuuntoEvent::Surface, SuuntoEvent::Deco})
        appendSuuntoEvent(s, e);
    EXPECT_EQ(s,
              "<ALARM>ASCENT</ALARM><ALARM>ERROR</ALARM><ALARM>BOOKMARK</ALARM><ALARM>SURFACE</ALARM>"
              "<ALARM>DECO</ALARM>");
}

// START plus END is the whole file for a download with no dives; only vendor and model differ
// between the two makes.
TEST(DiveDocumentEnvelope, WithoutDives) {
    EXPECT_EQ(std::string(SUUNTO_START) + END,
              "<profile udcf='1'><device><vendor>Suunto</vendor><model>Vyper</model></device><REPGROUP>"
              "</REPGROUP></profile>");
    EXPECT_EQ(std::string(MARES_START) + END,
              "<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model></device><REPGROUP>"
              "</REPGROUP></profile>");
}

// Mares writes depth with one decimal, so 28.94 appears as 28.9, and leaves max_depth out even
// when it is set. Each sample's two flags add "  F_8  " and "  F_4  " to its ALARM, after the
// alarm number when one is given.
TEST(DiveDocumentMares, FullAndSparseDives) {
    DiveData d;
    d.date = "2006-04-02";
    d.time = "00:05:00";
    d.duration = 41;
    d.temperature = 16;
    d.pressure_start = 1024;
    d.max_depth = 29.1;  // never written
    appendMaresSample(d.samples, 0, 0, 0, false, false);
    appendMaresSample(d.samples, 20, 29.1, 2, true, false);
    appendMaresSample(d.samples, 40, 28.94, 0, false, true);
    appendMaresSample(d.samples, 60, 28.0, 0, true, true);
    std::string doc;
    appendMaresDive(doc, d);
    EXPECT_EQ(doc,
              "<DIVE><DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>41</DURATION>"
              "<TEMPERATURE>16</TEMPERATURE><PROGRAM><PRESSTART>1024</PRESSTART></PROGRAM>"
              "<SAMPLES><t>0</t><d>0.0</d><t>20</t><d>29.1</d><ALARM>2  F_8  </ALARM>"
              "<t>40</t><d>28.9</d><ALARM>  F_4  </ALARM><t>60</t><d>28.0</d><ALARM>  F_8    F_4  </ALARM>"
              "</SAMPLES></DIVE>");

    std::string sparse;
    appendMaresDive(sparse, DiveData{});
    EXPECT_EQ(sparse, "<DIVE><PROGRAM></PROGRAM></DIVE>");
}

// Every optional Mares element set at once fixes their order. One surface hour is written as 3600
// s, and the oxygen percentage goes into MIX unchanged, unlike the Suunto fraction.
TEST(DiveDocumentMares, EveryOptionalElementInOrder) {
    DiveData d;
    d.altitude = 2;
    d.surface_hours = 1;
    d.o2_percent = 32;
    d.pressure_end = 50.5;
    d.temperature_end = 18;
    d.repetitive_dive = 3;
    d.temperature_air = 22;
    std::string doc;
    appendMaresDive(doc, d);
    EXPECT_EQ(
        doc,
        "<DIVE><ALTITUDE>2</ALTITUDE><SURFACEINTERVAL>3600</SURFACEINTERVAL><GASES><MIX>32</MIX></GASES>"
        "<PROGRAM><PRESEND>50.5</PRESEND><TEMPEND>18</TEMPEND><REPDIVENUM>3</REPDIVENUM>"
        "<TEMPAIR>22</TEMPAIR></PROGRAM></DIVE>");
}

// A decimal-comma locale, C and C++ both, must not reach the document.
TEST(DiveDocumentLocale, CommaLocaleStillWritesPoints) {
    // Both the C locale and the C++ global locale are switched, since a formatter may take its
    // decimal sign from either one.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ASSERT_NE(set, nullptr) << "de_DE.UTF-8 is missing: scripts/bootstrap generates it";
    std::locale::global(std::locale("de_DE.UTF-8"));
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 3.5);
    EXPECT_STREQ(probe, "3,5");  // the locale really is in force

    std::string suunto;
    appendSuuntoDive(suunto, suuntoDive());
    std::string mares;
    DiveData d;
    d.temperature = 20.5;
    appendMaresSample(d.samples, 20, 29.1, 0, false, false);
    appendMaresDive(mares, d);

    // Both locales are restored before the checks, so a failed EXPECT cannot leave later tests
    // running under the comma locale.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(suunto, kSuuntoDive);
    EXPECT_EQ(mares,
              "<DIVE><TEMPERATURE>20.5</TEMPERATURE><PROGRAM></PROGRAM><SAMPLES><t>20</t><d>29.1</d></"
              "SAMPLES></DIVE>");
}

}  // namespace
