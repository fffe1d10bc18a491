#pragma once

#include <string>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "computers/Computer.h"

// The marks of incremental downloads in the profile: per driver code and serial
// number, the newest dive that reached the service or an offline slot. Entry
// values are the dive's start, followed by '|' and the library's fingerprint for
// libdivecomputer computers.
namespace dive_marks {

// The profile entry of a computer's mark. Setting names allow letters, digits,
// '-' and '_' only: every other byte of the code and the serial number, and '-'
// and '_' themselves, are written as '-' and two hexadecimal digits.
std::string key(const std::string& code, const std::string& serial);

std::string toText(const DiveMark& mark);
// An empty mark for a text that is not one (an entry edited by hand, a damaged file).
DiveMark fromText(const std::string& text);

// Every usable mark kept for the driver code, by serial number.
DiveMarks read(const std::string& code);
// Moves the computer's mark, in one profile edit; false when the profile could not be written.
bool store(const std::string& code, const std::string& serial, const DiveMark& mark);
// Moves it inside an edit the caller makes (the job's own, with its upload record).
void write(ProfileStore::Edit& edit, const std::string& code, const std::string& serial,
           const DiveMark& mark);
// Drops every mark of the driver code, all serial numbers; how many there were,
// or -1 when the profile could not be written.
int forget(const std::string& code);

// "No new dives since <date>": what a download that found nothing after the mark says.
std::string noNewDivesText(const DiveMark& since);

// An upload of the computer's dives that was under way when its program
// ended: written ahead of the job's request, removed by the edit that records
// the job's outcome (agent/ProfileKeys.h, kUploadUnderWay). Not the document:
// its digest.
struct UnderWay {
    std::string serial;
    std::string newest;  // the newest dive's mark, as toText writes it
    std::string digest;  // SHA-256 of the document, hexadecimal
    bool empty() const { return digest.empty(); }
};
std::string underWayKey(const std::string& code);
std::string underWayValue(const std::string& serial, const DiveMark& newest, const std::string& document);
// The entry for the driver code; empty without one.
UnderWay readUnderWay(const std::string& code);
// What the diver is told about one: the dives may have reached Sorvane.
std::string underWayText(const std::string& code, const UnderWay& entry);

}  // namespace dive_marks
