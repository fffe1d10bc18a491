/*
 * Downloads the logbook from a dive computer that speaks a hex-text protocol and turns it into a
 * profile document. list_dives walks the fixed-size header slots and fetches each one through
 * read. read frames an ASCII request with an additive checksum, reopens the port and retries only
 * when a step throws, and checks the reply's checksum. Each header with a plausible year becomes a
 * DiveData, and its samples are fetched from a separate sample region in 64-byte blocks and
 * decoded four characters at a time. _get_all_dives runs list_dives and then format_dives, so a
 * throw during listing leaves the document untouched.
 */
#include "computers/ComputerMares.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "computers/DeviceMares.h"
#include "computers/DeviceMaresEmu.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

namespace {

// Number of times read sends a request; a throw on the last attempt is passed to the caller.
const int kAttempts = 5;
// Seconds per sample, used both for each sample's time offset and for the duration. For example,
// 46 samples give 20*46/60 = 15 minutes, because integer division truncates.
const int kSampleSeconds = 20;

// " %02X" per byte.
void appendHex(std::string& text, const unsigned char* bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        text += ' ';
        // The bytes are unsigned, so both nibble indexes stay within 0..15.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
}

// Only digits and uppercase A-F pass, so a slot holding lowercase or blank characters is treated
// as empty.
bool isUpperHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Built on the first call to support() and returned by every later call; it is shared by all
// instances.
std::vector<ComputerSupport>* ComputerMares::support_list = nullptr;

ComputerMares::ComputerMares(std::string port) : portName(port) {
    SV_LOG("INFO", "Creating Mares device on %s", port.c_str());
    if (port.empty())
        device = std::make_unique<DeviceMaresEmu>();
    else {
        auto serial = std::make_unique<DeviceMares>(std::move(port));
        // A port that cannot be opened says why now, as the Suunto driver does,
        // rather than failing later on its control lines.
        if (!serial->is_open()) SV_THROW("ERROR", "%s", serial->open_problem().c_str());
        device = std::move(serial);
    }
    // Zeroed first because the loops below fill only 16 entries. Any other character, including
    // the NUL of a cleared buffer, must decode as 0 rather than read an indeterminate value.
    std::memset(hex_value, 0, sizeof hex_value);
    for (int c = '0'; c <= '9'; ++c) hex_value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) hex_value[c] = static_cast<unsigned char>(c - 'A' + 10);
}

// portName is built from *device, which works only because device is declared before portName in
// the class, so it has already been moved in. The given device is used without an open check.
ComputerMares::ComputerMares(std::unique_ptr<Device> given, std::string port)
    : device(std::move(given)), portName(port.empty() ? deviceName(*device) : std::move(port)) {
    SV_LOG("INFO", "Creating Mares device on %s", "a given device");
    // Both constructors must build this table, because hex_byte and the sample decoding in
    // list_dives index it directly.
    std::memset(hex_value, 0, sizeof hex_value);
    for (int c = '0'; c <= '9'; ++c) hex_value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) hex_value[c] = static_cast<unsigned char>(c - 'A' + 10);
}

ComputerMares::~ComputerMares() = default;

// Returns status by value, so callers polling from another thread get a snapshot rather than a
// reference.
ComputerStatus ComputerMares::get_status() {
    return status;
}

// Each entry pairs a driver mode with the port descriptions it matches; the emulator entry needs
// no port.
std::vector<ComputerSupport>* ComputerMares::support() {
    if (!support_list) {
        support_list = new std::vector<ComputerSupport>{
            {"Mares",
             "M2 (Sorvane internal driver)",
             "MARES",
             {"Silicon Labs CP210x USB to UART Bridge", "CP210x USB to UART Bridge Controller"}},
            {"Mares", "M2 Emulator", "MARES EMU", {NO_PORT_NEEDED}},
        };
    }
    return support_list;
}

// Plain byte sum that can exceed 255, so callers mask it with 0xFF.
int ComputerMares::generate_crc(unsigned char* data, int length) {
    int sum = 0;
    for (int i = 0; i < length; ++i) sum += data[i];
    return sum;
}

// Logs the bytes both as hex and as text, then writes them; the return is 1 whatever the write
// does.
int ComputerMares::send_command(unsigned char* data, int length) {
    std::string hex;
    appendHex(hex, data, length);
    SV_LOG("INFO", "Sending command to Mares : %s", hex.c_str());
    SV_LOG("INFO", "Cleartext sent to Mares : %.*s", length, reinterpret_cast<const char*>(data));
    device->write_serial(data, length);
    return 1;
}

// Two uppercase hex characters become 0..255, e.g. "A7" gives 10*16+7 = 167; any other character
// counts as 0.
int ComputerMares::hex_byte(const unsigned char* text) const {
    return hex_value[text[0]] * 16 + hex_value[text[1]];
}

int ComputerMares::read(int address, unsigned char* buffer, int count) {
    char request[16];
    // The request is built twice: first with 00 in the checksum place, and the checksum is the sum
    // of the 8 characters after '<'. Example: address 0x100 with count 52 gives "<5100013400>",
    // whose characters 5,1,0,0,0,1,3,4 sum to 398, and 398 & 0xFF = 0x8E, so "<510001348E>" is
    // sent. Only 16 address bits and the low 8 bits of count are used.
    std::snprintf(request, sizeof request, "<51%02X%02X%02X%02X>", address & 0xFF, (address >> 8) & 0xFF,
                  count & 0xFF, 0);
    const int crc = generate_crc(reinterpret_cast<unsigned char*>(request + 1), 8) & 0xFF;
    std::snprintf(request, sizeof request, "<51%02X%02X%02X%02X>", address & 0xFF, (address >> 8) & 0xFF,
                  count & 0xFF, crc);
    std::string hex = "Data read :";
    SV_LOG("INFO", "Reading from Mares");

    // Each data byte comes back as two hex characters, so buffer must hold 2*count characters.
    const int chars = 2 * count;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            send_command(reinterpret_cast<unsigned char*>(request), 12);
            SV_LOG("DEBUG", "Read attempt #%d", attempt);

            unsigned char echo[13] = {};  // the request's echo and "<"
            int result = device->read_serial(echo, 13, 2);
            // A throw here is caught by the handler below and retried on a reopened port. Once the
            // computer has answered in this download, a failed echo read returns the error without
            // a retry.
            if (result < 0) {
                SV_LOG("INFO", "Error reading (%d) - %s", result, hex.c_str());
                // Tried again on a fresh port, as a read that throws; said once, after the last try.
                if (!heard) throw SVException(noAnswerText(portName));
                return result;
            }
            // Set as soon as an echo arrives, so later failures in the same download are reported
            // as errors rather than as no answer.
            heard = true;
            appendHex(hex, echo, 13);

            device->read_serial(buffer, static_cast<unsigned int>(chars), 2);
            appendHex(hex, buffer, chars);

            // Two checksum characters plus a NUL, so the log can print them with %.2s.
            unsigned char sum[3] = {};
            result = device->read_serial(sum, 2, 2);
            if (result < 0) {
                SV_LOG("INFO", "Error reading (%d) - %s", result, hex.c_str());
                return result;
            }
            appendHex(hex, sum, 2);

            // The checksum covers the 2*count ASCII characters as received, not the decoded bytes,
            // and is compared with the two hex characters that follow them.
            const int computed = generate_crc(buffer, chars) & 0xFF;
            const int decoded = hex_byte(sum);

            // Only whether the closing byte arrives matters; its value is logged but not compared.
            unsigned char closing = 0;
            result = device->read_serial(&closing, 1, 2);
            appendHex(hex, &closing, 1);

            // A checksum mismatch returns -4 at once: retries happen only when a step throws, not
            // on a bad checksum.
            if (computed == decoded && result >= 0) {
                SV_LOG("INFO", "Data read correctly -- %s", hex.c_str());
                SV_LOG("INFO", "Text Data read correctly -- %.*s", chars,
                       reinterpret_cast<const char*>(buffer));
                return 0;
            }
            SV_LOG("INFO", "CRC Error -- %s", hex.c_str());
            SV_LOG("INFO", "CRC calculated : %02X - CRC read (string) : %.2s - CRC read (int) : %2X",
                   computed, reinterpret_cast<const char*>(sum), decoded);
            SV_LOG("INFO", "Text Data read -- %.*s", chars, reinterpret_cast<const char*>(buffer));
            return -4;
        } catch (const SVException& e) {
            // A timeout or a port that would not reopen: try again on a fresh port.
            SV_LOG("DEBUG", "Error while reading");
            // On the last attempt, a computer that never answered in this download gets the
            // no-answer message; otherwise the caught exception is rethrown as a copy.
            if (attempt == kAttempts - 1) {
                if (!heard) SV_THROW("ERROR", "%s", noAnswerText(portName).c_str());
                throw SVException(e);
            }
            // Closing and reopening the port gives the next attempt a fresh port.
            device->close();
            device->open();
        }
    }
    return -4;  // not reached: the last attempt returns or throws
}

int ComputerMares::list_dives(std::vector<DiveData>& dives) {
    // Per-download state is reset here, so a second download on the same object starts from slot
    // one with nothing heard.
    status.current_dive = 0;
    newest = DiveMark();
    useSerial("");
    heard = false;
    int next_address = SAMPLE_ADDRESS;
    // Holds the sample region as hex text, sized by sample_text_size, which can be changed below
    // SAMPLE_TEXT_SIZE; a negative size is clamped to an empty buffer.
    std::vector<unsigned char> sample_text(static_cast<std::size_t>(std::max(sample_text_size, 0)), 0);
    int loaded = 0;  // characters of sample text read so far
    int cursor = 0;  // first character of the next dive's samples
    // Makes the buffer-full warning appear only once per download.
    bool full = false;

    // The slots run 0x100, 0x134, ... up to 0xAF4, which gives 50 slots of 52 bytes.
    for (int address = HEADER_ADDRESS; address <= HEADER_LAST; address += SLOT_BYTES) {
        // The share of the logbook's slots walked so far; the samples come with their dives.
        status.progress = (address - HEADER_ADDRESS) * 100 / (HEADER_LAST + 1 - HEADER_ADDRESS);
        // Cleared each time so that a slot whose read failed never repeats the one before.
        unsigned char slot[2 * SLOT_BYTES + 1] = {};
        read(address, slot, SLOT_BYTES);
        // 104 is 2*SLOT_BYTES, the characters one slot read fills.
        SV_LOG("INFO", "Reading at %02X : %.104s", address, reinterpret_cast<const char*>(slot));

        // The year, 16 bits high byte first; an empty slot reads FFFF.
        if (!isUpperHex(slot[0]) || !isUpperHex(slot[1]) || !isUpperHex(slot[2]) || !isUpperHex(slot[3]))
            continue;
        const int year = hex_byte(slot) * 256 + hex_byte(slot + 2);
        // FFFF decodes to 65535 and fails this range test, as does a slot that decodes to zero.
        if (year < 2000 || year > 2099) continue;

        DiveData d;
        // The month is a single character, slot[5], the low nibble of the header's third byte;
        // slot[4] is not used.
        const int month = hex_value[slot[5]];
        const int day = hex_byte(slot + 6);
        const int hour = hex_byte(slot + 8);
        const int minute = hex_byte(slot + 10);
        // The sample count is one byte, so a dive holds at most 255 samples.
        const int samples = hex_byte(slot + 14);
        char text[48];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
        d.date = text;
        std::snprintf(text, sizeof text, "%02d:%02d:00", hour, minute);
        d.time = text;
        d.duration = kSampleSeconds * samples / 60;
        // Integer division: a field of 0x01F5 (501) gives 50.
        d.max_depth = (hex_byte(slot + 16) * 256 + hex_byte(slot + 18)) / 10;
        d.temperature = hex_byte(slot + 20);
        d.pressure_start = hex_byte(slot + 54) * 256 + hex_byte(slot + 56);
        SV_LOG("INFO", "Currently on dive : %s %s", d.date.c_str(), d.time.c_str());
        SV_LOG("INFO", "nbsamples : %d (%X %X)", samples, slot[14], slot[15]);
        // Each sample takes 4 characters, so with cursor 0 and 30 samples this dive's samples end
        // at character 120.
        const int needed = cursor + 4 * samples;
        SV_LOG("INFO", "%X %X %d %X -- %d %d", cursor, SAMPLE_ADDRESS, samples, next_address, needed,
               loaded / 2);
        const std::string when = d.date + " " + d.time;
        // A skipped dive still moves cursor past its samples, because the code takes each dive's
        // samples to follow the previous dive's.
        if (!isNewDive(when)) {
            // Left the agent before: its samples are passed over, not read.
            SV_LOG("INFO", "Dive of %s is not newer than %s: skipped", when.c_str(),
                   sinceMark().when.c_str());
            cursor = needed;
            continue;
        }
        // Plain string comparison orders these correctly, because the date and time are
        // zero-padded, year first.
        if (newest.when < when) newest.when = when;
        // Requests for the samples of skipped dives are not made; the blocks
        // stay aligned so a dive's samples are found where a whole download reads them.
        while (loaded + 2 * SAMPLE_REQUEST_BYTES <= cursor &&
               loaded + 2 * SAMPLE_REQUEST_BYTES <= sample_text_size) {
            // Skips whole blocks that lie before cursor without reading them. For cursor 300, the
            // blocks at characters 0 and 128 are passed over, and loading resumes at character
            // 256, i.e. address 0xB30+128.
            next_address += SAMPLE_REQUEST_BYTES;
            loaded += 2 * SAMPLE_REQUEST_BYTES;
        }

        while (loaded < needed) {
            // Never past the end of the sample text: read what still fits, then stop.
            const int room = (sample_text_size - loaded) / 2;
            if (room <= 0) {
                if (!full)
                    SV_LOG("WARNING", "Sample buffer full at 0x%X: the samples beyond it are not read",
                           next_address);
                full = true;
                break;
            }
            const int count = std::min(SAMPLE_REQUEST_BYTES, room);
            SV_LOG("INFO", "+");
            read(next_address, sample_text.data() + loaded, count);
            next_address += count;
            loaded += 2 * count;
        }

        // Whole samples actually loaded past cursor, capped at samples. The result is 0 when
        // cursor already lies beyond loaded because earlier samples did not fit.
        const int fit = std::max(0, std::min(samples, (loaded - cursor) / 4));
        for (int i = 0; i < fit; ++i) {
            const unsigned char* s = sample_text.data() + cursor;
            // Layout of the 4 characters: s[0]s[1] are the low 8 depth bits, s[2] is the alarm
            // nibble, and in s[3] bits 0-1 are depth bits 8-9 while bits 2 and 3 are flags.
            // Example: "2C01" gives depth 256+44 = 300, which is 30.0, with alarm 0 and no flags.
            const int depth = (hex_value[s[3]] & 3) * 256 + hex_value[s[0]] * 16 + hex_value[s[1]];
            const int alarm = hex_value[s[2]];
            const bool f8 = (hex_value[s[3]] & 8) != 0;
            const bool f4 = (hex_value[s[3]] & 4) != 0;
            DiveDocument::appendMaresSample(d.samples, kSampleSeconds * i, depth / 10.0, alarm, f8, f4);
            cursor += 4;
        }
        if (fit < samples) {
            SV_LOG("WARNING", "Dive %s %s: %d of its %d samples fit in the sample buffer", d.date.c_str(),
                   d.time.c_str(), fit, samples);
            // Samples that did not fit are still stepped over, so the next dive's samples are
            // looked for at the same place as before.
            cursor += 4 * (samples - fit);
        }
        dives.push_back(std::move(d));
        ++status.current_dive;
    }
    SV_LOG("INFO", "Found %d dives", status.current_dive.load());
    // Only the dives appended in this download are counted, not the skipped ones.
    status.total_dives = status.current_dive.load();
    return 0;
}

void ComputerMares::format_dives(std::vector<DiveData> dives, std::string& document) {
    document += DiveDocument::MARES_START;
    for (const DiveData& d : dives) DiveDocument::appendMaresDive(document, d);
    document += DiveDocument::END;
}

// State 1 marks a download in progress and 2 a finished one; if list_dives throws, the state stays
// 1 and the document is unchanged.
int ComputerMares::_get_all_dives(std::string& document) {
    status.state = 1;
    std::vector<DiveData> dives;
    list_dives(dives);
    format_dives(dives, document);
    status.progress = 100;
    status.state = 2;
    return 0;
}
