/*
 * Builds dive-computer upload documents for the server tests, one per document flavour. The Suunto
 * and Mares documents are assembled with the DiveDocument writers: a start constant, then one dive
 * appended per DiveData whose samples string was filled beforehand, then END. The libdivecomputer
 * document is a fixed literal and does not go through those writers. Every function returns a
 * fresh string, so tests can compare a stored upload byte for byte against a second call.
 */
#pragma once

#include <string>

#include "computers/DiveDocument.h"

// Dive documents of the three flavours, the first two made by the agent's own writers.
namespace samples {

inline std::string suunto() {
    DiveData d;
    d.date = "2014-10-29";
    d.time = "10:15:00";
    d.duration = 3960;  // seconds: DURATION 66
    d.temperature = 20;
    d.o2_percent = 21;
    std::string s;
    // Samples are appended to a separate string before being put into the dive, so they land
    // inside that dive's own sample section.
    DiveDocument::appendSuuntoSample(s, 0, 0);
    DiveDocument::appendSuuntoSample(s, 20, 3.3528);
    DiveDocument::appendSuuntoSample(s, 600, 18.2);
    DiveDocument::appendSuuntoEvent(s, DiveDocument::SuuntoEvent::Ascent);
    DiveDocument::appendSuuntoSample(s, 3960, 0);
    d.samples = s;
    // The document must begin with the start constant and close with END, or the dive is not
    // wrapped as a whole document.
    std::string doc = DiveDocument::SUUNTO_START;
    DiveDocument::appendSuuntoDive(doc, d);
    return doc + DiveDocument::END;
}

inline std::string mares() {
    // Both dives are appended to one document, which the completion page then reports as two
    // dives.
    std::string doc = DiveDocument::MARES_START;
    DiveData first;
    first.date = "2014-11-02";
    first.time = "09:30:00";
    first.duration = 45;  // minutes
    first.pressure_start = 200;
    std::string s;
    DiveDocument::appendMaresSample(s, 0, 0, 0, false, false);
    // The deepest sample of the first dive; the completion page is expected to show it as 29.1 m.
    DiveDocument::appendMaresSample(s, 20, 29.1, 2, true, false);
    DiveDocument::appendMaresSample(s, 40, 12.4, 0, false, false);
    first.samples = s;
    DiveDocument::appendMaresDive(doc, first);
    DiveData second;  // no temperature and no samples: both stay unknown
    second.date = "2014-11-02";
    second.time = "14:00:00";
    second.duration = 1;
    second.temperature = 18.5;
    DiveDocument::appendMaresDive(doc, second);
    return doc + DiveDocument::END;
}

// As the libdivecomputer writer lays it out: no vendor, DURATION in seconds.
inline std::string libdivecomputer() {
    // This literal is written by hand rather than built with DiveDocument, so it also carries
    // gases, salinity, an alarm and a deco element that the writers above never produce.
    return "<profile udcf='1'><device><model></model></device><REPGROUP><DIVE><PROGRAM><fingerprint>01A000FF"
           "</fingerprint></PROGRAM><DATE>2014-11-30</DATE><TIME>08:05:07</TIME><gases><mix><mixname>0</"
           "mixname>"
           "<o2>0.210</o2><n2>0.790</n2><he>0.000</he></mix></gases><salinity type=\"1\">1025.0</salinity>"
           "<atmospheric>1.01325</atmospheric><DURATION>125</DURATION><TEMPERATURE>21.50</"
           "TEMPERATURE><SAMPLES>"
           "<t>00</t><d>0.00</d><temperature>24.00</temperature><t>05</t><d>1.50</d>"
           "<pressure tank=\"0\">200.00</pressure><t>125</t><d>3.25</d><temperature>21.50</temperature>"
           "<ALARM type=\"11\" time=\"600\" flags=\"0\" value=\"0\">gaschange</ALARM>"
           "<deco time=\"120\" depth=\"3.00\">ndl</deco><t>60</t><d>7.75</d></SAMPLES></DIVE></REPGROUP>"
           "</profile>";
}

}  // namespace samples
