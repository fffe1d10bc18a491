/*
 * Downloads dive profiles from a dive computer over a binary serial protocol and writes them as a
 * profile document. _get_all_dives asks for the first dive with command 0x08 and each later dive
 * with 0x09. get_dive gathers the answer's packets into one buffer: each packet holds a start byte
 * equal to the command, a length of at most 32, the data and an XOR check byte. parse_dive decodes
 * that buffer, taking the header from its end and walking the depth changes backwards. On any
 * exception the document is cut back to its former length and the device is closed before the
 * exception is rethrown.
 */
#include "computers/ComputerSuunto.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "computers/DeviceSuunto.h"
#include "computers/DeviceSuuntoEmu.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

namespace {

const int kCommandWaitMs = 800;  // the interface needs this quiet time before each command
// The byte at which the backward sample walk in parse_dive stops.
const unsigned char kEndOfSamples = 0x80;
// The largest data length of a packet; a shorter packet ends the dive when break_prof_read_early
// is set.
const int kFullPacket = 32;

// The Vyper family's profile ring buffer, 0x71 to 0x1FFF: all the dives there are.
constexpr long kProfileMemory = 0x2000 - 0x71;

// " %02X".
void appendHex(std::string& text, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 15];
}

}  // namespace

// Built on the first call to support() and shared by every instance.
std::vector<ComputerSupport>* ComputerSuunto::support_list = nullptr;

ComputerSuunto::ComputerSuunto(std::string port) : portName(port) {
    SV_LOG("INFO", "Creating Suunto device on %s", port.c_str());
    if (port.empty())
        device = std::make_unique<DeviceSuuntoEmu>();
    else
        device = std::make_unique<DeviceSuunto>(std::move(port));
}

// Relies on device being declared before portName, so *device is already set when the name is
// taken from it.
ComputerSuunto::ComputerSuunto(std::unique_ptr<Device> given, std::string port)
    : device(std::move(given)), portName(port.empty() ? deviceName(*device) : std::move(port)) {
    SV_LOG("INFO", "Creating Suunto device on %s", "a given device");
}

ComputerSuunto::~ComputerSuunto() {
    SV_LOG("INFO", "Deleting object device");
    device.reset();
}

ComputerStatus ComputerSuunto::get_status() {
    return status;
}

std::vector<ComputerSupport>* ComputerSuunto::support() {
    if (!support_list) {
        support_list = new std::vector<ComputerSupport>{
            {"Suunto",
             "Vyper (Sorvane internal driver)",
             "SUUNTO",
             {"Suunto USB Serial Port", "Prolific USB-to-Serial Comm Port"}},
            {"Suunto", "Emulator", "SUUNTO EMU", {NO_PORT_NEEDED}},
        };
    }
    return support_list;
}

// XOR of all bytes, e.g. 05^00^24^01 = 0x20, which is the check byte of the model request.
int ComputerSuunto::generate_crc(unsigned char* data, int length) {
    unsigned char crc = 0;
    for (int i = 0; i < length; ++i) crc ^= data[i];
    return crc;
}

void ComputerSuunto::send_command(unsigned char* data, int length) {
    std::string hex;
    for (int i = 0; i < length; ++i) appendHex(hex, data[i]);
    // The pause comes before every command write, including each dive request.
    device->pause(kCommandWaitMs);
    SV_LOG("INFO", "Sending command to Suunto : %s", hex.c_str());
    device->write_serial(data, length);
}

int ComputerSuunto::get_dive(char command, unsigned char* buffer, int capacity) {
    const unsigned char start = static_cast<unsigned char>(command);
    // Example: command 0x08 gives the request 08 A5 AD, and 0x09 gives 09 A5 AC.
    unsigned char request[3] = {start, 0xA5, static_cast<unsigned char>(start ^ 0xA5)};
    send_command(request, 3);

    int i = 0;
    std::string hex;
    // Packets are gathered until capacity is reached, the first byte of a packet times out, or a
    // short packet arrives while break_prof_read_early is set.
    while (i < capacity) {
        unsigned char byte = 0;
        if (device->read_serial(&byte, 1, 10) < 0) break;  // no packet: the dive ends here
        heard = true;
        appendHex(hex, byte);
        if (byte != start) SV_THROW("ERROR", "Illegal start of packet. --- Read data : %s", hex.c_str());
        // The checksum covers the start byte, the length, the data and the check byte, so a good
        // packet XORs to 0.
        unsigned char crc = byte;

        unsigned char length = 0;
        const int got = device->read_serial(&length, 1, 10);
        if (got >= 0) appendHex(hex, length);
        if (got < 0 || length > kFullPacket)
            SV_THROW("ERROR", "Illegal packet length. --- Read data : %s", hex.c_str());
        crc ^= length;

        for (int k = 0; k < length && i < capacity; ++k) {
            unsigned char data = 0;
            if (device->read_serial(&data, 1, 10) < 0)
                SV_THROW("ERROR", "Unexpected end of packet --- Read data : %s", hex.c_str());
            appendHex(hex, data);
            buffer[i++] = data;
            crc ^= data;
        }

        unsigned char check = 0;
        // Without its checksum byte a packet cannot be trusted.
        if (device->read_serial(&check, 1, 10) < 0)
            SV_THROW("ERROR", "Unexpected end of packet --- Read data : %s", hex.c_str());
        appendHex(hex, check);
        crc ^= check;
        // Example: start 08, length 02 and data 10 20 need the check byte 08^02^10^20 = 0x3A.
        if (crc != 0) SV_THROW("ERROR", "CRC check failure. --- Read data : %s", hex.c_str());

        if (break_prof_read_early && length != kFullPacket) break;
    }
    SV_LOG("INFO", "Data read : %s", hex.c_str());
    // The count of data bytes only; 0 means no packet came at all.
    return i;
}

void ComputerSuunto::parse_dive(unsigned char* profile, int length, ComputerModel model, DiveData& d) {
    // The header lies at the end and the samples run backwards from just before
    // it down to the end marker. Outside bytes: every position is checked.
    const int E = length - 1;
    // Model 1 has no header interval byte, so each depth change adds 1 to the duration.
    int interval = 1;
    int pos;
    if (model != MODEL_1) {
        if (length < 14) SV_THROW("ERROR", "Dive profile too short (%d bytes)", length);
        const unsigned char* p = profile;
        d.surface_minutes = p[E];
        d.surface_hours = p[E - 1];
        // The byte at E-3 sets both the time added per depth change and repetitive_dive.
        interval = p[E - 3];
        d.repetitive_dive = p[E - 3];
        d.altitude = p[E - 4];
        // A nonzero byte is doubled, so 100 gives 200.0; zero stays 0.
        d.pressure_start = p[E - 5] ? p[E - 5] * 2.0 : 0.0;
        // An unset oxygen byte defaults to 21.
        d.o2_percent = p[E - 6] ? p[E - 6] : 21;
        d.temperature_air = p[E - 8];
        // A two-digit year: values up to 89 are taken as 2000 plus the value, the rest as 1900
        // plus it.
        const int year = p[E - 9] <= 89 ? 2000 + p[E - 9] : 1900 + p[E - 9];
        char text[48];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, p[E - 10], p[E - 11]);
        d.date = text;
        std::snprintf(text, sizeof text, "%02d:%02d:00", p[E - 12], p[E - 13]);
        d.time = text;
        // Taken from the start of the profile; the length check of at least 14 bytes keeps indexes
        // 2 and 3 inside it.
        d.temperature = p[3];
        d.temperature_end = p[2];
        pos = E - 14;
    } else {
        if (length < 2) SV_THROW("ERROR", "Dive profile too short (%d bytes)", length);
        d.temperature = profile[E - 1];
        d.temperature_end = profile[E - 1];
        pos = E - 2;
    }

    // Cleared because the caller reuses one DiveData for every dive. Every profile starts with a
    // sample at time 0 and depth 0.
    d.samples.clear();
    DiveDocument::appendSuuntoSample(d.samples, 0, 0);
    d.duration = 0;
    d.max_depth = 0;
    double depth = 0;
    for (;;) {
        // Reached when the walk passes index 0 without meeting the end marker, so a malformed
        // profile throws instead of reading before the buffer.
        if (pos < 0) SV_THROW("ERROR", "End of dive profile not found in %d bytes", length);
        const unsigned char b = profile[pos];
        if (b == kEndOfSamples) break;
        // Marker bytes; model 1 knows only 7D to 82. Every other byte is a depth change.
        const bool isMarker = model == MODEL_1 ? (b >= 0x7D && b <= 0x82) : (b >= 0x79 && b <= 0x87);
        const bool isDepth = !isMarker;
        if (isMarker) {
            switch (b) {
                case 0x7A:
                    DiveDocument::appendSuuntoEvent(d.samples, DiveDocument::SuuntoEvent::Ascent);
                    break;
                case 0x7B:
                case 0x7F:
                case 0x81:
                    DiveDocument::appendSuuntoEvent(d.samples, DiveDocument::SuuntoEvent::Error);
                    break;
                case 0x7C:
                    DiveDocument::appendSuuntoEvent(d.samples, DiveDocument::SuuntoEvent::Bookmark);
                    break;
                case 0x7D:
                    DiveDocument::appendSuuntoEvent(d.samples, DiveDocument::SuuntoEvent::Surface);
                    break;
                case 0x7E:
                    DiveDocument::appendSuuntoEvent(d.samples, DiveDocument::SuuntoEvent::Deco);
                    break;
                case 0x87:
                    // Gas switch: the value is the next byte down, consumed with it.
                    if (pos - 1 < 0) SV_THROW("ERROR", "End of dive profile not found in %d bytes", length);
                    --pos;
                    DiveDocument::appendSuuntoSwitch(d.samples, profile[pos]);
                    break;
                default:  // 79 and 82 to 86 carry nothing the document keeps
                    break;
            }
        }
        if (isDepth) {
            // Each depth byte is a signed change in feet: 0x0A adds 3.048 m and 0xF6 takes 3.048 m
            // off. The depth is a running sum, so any rounding error carries through the dive.
            depth += static_cast<signed char>(b) * 0.3048;  // feet to metres
            if (depth > d.max_depth) d.max_depth = depth;
            d.duration += interval;
            DiveDocument::appendSuuntoSample(d.samples, static_cast<double>(d.duration), depth);
        }
        // A gas switch has already stepped once for its value byte, so it moves down two bytes in
        // all.
        --pos;
    }
}

int ComputerSuunto::_get_all_dives(std::string& document) {
    SV_LOG("DEBUG", "Starting _get_all_dives");
    DiveData record;
    // -1 means not yet known; the first downloaded dive sets it to 1.
    status.current_dive = -1;
    status.total_dives = -1;
    status.state = 1;
    newest = DiveMark();
    useSerial("");
    heard = false;
    // The document's length on entry, kept so that a failed download can be cut back to exactly
    // what the caller passed in.
    const std::size_t kept = document.size();
    try {
        document += DiveDocument::SUUNTO_START;
        std::vector<unsigned char> buffer(DIVE_CAPACITY);
        long read = 0;  // profile bytes
        char command = 0x08;
        for (;;) {
            SV_LOG("INFO", "Downloading a dive");
            const int n = get_dive(command, buffer.data(), DIVE_CAPACITY);
            // Zero bytes before anything was heard means no answer at all. This throws, so the
            // handler below rolls the document back.
            if (n == 0 && !heard) SV_THROW("ERROR", "%s", noAnswerText(portName).c_str());
            // The computer does not say how many dives it holds: the share of
            // its profile memory read so far stands for the progress.
            read += n;
            // The memory is 8079 bytes, so after 3000 bytes the progress is 300000/8079 = 37. It
            // stays below 100 until the download ends.
            status.progress = static_cast<std::int32_t>(std::min<long>(99, read * 100L / kProfileMemory));
            // Zero bytes after earlier answers end the download normally.
            if (n == 0) {
                SV_LOG("INFO", "End of data or timeout");
                break;
            }
            SV_LOG("DEBUG", "Now parsing the data");
            // Every dive here is decoded with the MODEL_4 layout.
            parse_dive(buffer.data(), n, MODEL_4, record);
            // Newest first: the first dive that is not newer than the mark, and
            // every one after it, left the agent before.
            const std::string when = record.date + " " + record.time;
            if (!isNewDive(when)) {
                SV_LOG("INFO", "Dive of %s is not newer than %s: the rest were uploaded before", when.c_str(),
                       sinceMark().when.c_str());
                break;
            }
            // Zero-padded date and time strings compare in time order.
            if (newest.when < when) newest.when = when;
            status.current_dive = status.current_dive < 0 ? 1 : status.current_dive + 1;
            SV_LOG("DEBUG", "Formatting the data");
            DiveDocument::appendSuuntoDive(document, record);
            // Every request after the first asks for the next dive.
            command = 0x09;
        }
        document += DiveDocument::END;
        status.total_dives = status.current_dive.load();
        status.progress = 100;
        status.state = 2;
        SV_LOG("INFO", "Found %d dives", status.current_dive.load());
        // The port is closed on success as well as on failure.
        device->close();
        SV_LOG("DEBUG", "device closed");
        return 0;
    } catch (const std::exception& e) {
        SV_LOG("ERROR", "Caught Exception while downloading dive : %s", e.what());
        // Removes the start tag and any dives already appended, so the caller never gets a
        // half-written document.
        document.resize(kept);
        device->close();
        throw;
    } catch (...) {
        SV_LOG("ERROR", "Caught Unknown Exception while downloading dive");
        document.resize(kept);
        device->close();
        throw;
    }
}

void ComputerSuunto::read(int address, char* buffer, int count) {
    // The request is 05, the address high byte, the low byte and the count, followed by the XOR of
    // those four. count goes out as a single byte.
    unsigned char request[5] = {0x05, static_cast<unsigned char>((address >> 8) & 0xFF),
                                static_cast<unsigned char>(address & 0xFF), static_cast<unsigned char>(count),
                                0};
    request[4] = static_cast<unsigned char>(generate_crc(request, 4));
    send_command(request, 5);
    // A second pause, after the write, before the answer is read.
    device->pause(kCommandWaitMs);
    SV_LOG("INFO", "Reading from Suunto");

    std::string hex = "Data read :";
    // A byte that never came is no answer at all: say so instead of using
    // whatever the buffer held.
    const auto next = [&](unsigned char& byte) {
        if (device->read_serial(&byte, 1, 10) < 0)
            SV_THROW("ERROR", "No answer from the Suunto interface -- %s", hex.c_str());
        appendHex(hex, byte);
    };
    unsigned char echo[4] = {0, 0, 0, 0};
    for (unsigned char& byte : echo) next(byte);
    // The interface echoes the first four request bytes before its data.
    const bool same =
        echo[0] == request[0] && echo[1] == request[1] && echo[2] == request[2] && echo[3] == request[3];
    if (same) {
        // The check byte is the XOR of the echoed header and all data bytes.
        unsigned char crc = static_cast<unsigned char>(generate_crc(echo, 4));
        for (int k = 0; k < count; ++k) {
            unsigned char byte = 0;
            next(byte);
            buffer[k] = static_cast<char>(byte);
            crc ^= byte;
        }
        unsigned char check = 0;
        next(check);
        if (check != crc) {
            SV_LOG("INFO", "CRC Error -- %s", hex.c_str());
            throw SVException("CRC Error while reading");
        }
    } else if (echo[0] == 0xFF) {
        SV_LOG("INFO", "The interface appears to be present, but the dive computer is not responding.");
        throw SVException("Computer seems unconnected");
    }
    SV_LOG("INFO", "Data read correctly -- %s", hex.c_str());
}

int ComputerSuunto::_get_model() {
    SV_LOG("INFO", "Reading model digits");
    char digits[2] = {0, 0};
    // digits is zeroed first, and this read fills only digits[0], so the log shows 0 for the
    // second digit.
    read(0x24, digits, 1);
    const int model = static_cast<unsigned char>(digits[0]);
    SV_LOG("INFO", "Model digits : %d %d", model, static_cast<unsigned char>(digits[1]));
    switch (model) {
        case 3:
            return MODEL_6;
        case 4:
            return MODEL_7;
        case 10:
            return MODEL_4;
        case 11:
            return MODEL_5;
        case 12:
            return MODEL_3;
        case 40:
            // For code 40 a second read of two bytes at 0x16 tells MODEL_1 from MODEL_2; any other
            // pair is unknown.
            read(0x16, digits, 2);
            if (digits[0] == 1 && digits[1] == 1) return MODEL_1;
            if (digits[0] == 1 && digits[1] == 2) return MODEL_2;
            return MODEL_UNKNOWN;
        default:
            return MODEL_UNKNOWN;
    }
}
