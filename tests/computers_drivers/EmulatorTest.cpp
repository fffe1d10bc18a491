// The two emulators and the Mares canned memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "computers/DeviceMaresEmu.h"
#include "computers/DeviceSuuntoEmu.h"
#include "foundation/Logger.h"

namespace {

// Reads up to 7 bytes at a time with a zero timeout until read_serial returns 0 or less. The
// emulators return -1 once their queue is empty, which ends the loop.
std::vector<unsigned char> drain(Device& d) {
    std::vector<unsigned char> out;
    unsigned char buffer[7];
    int n;
    while ((n = d.read_serial(buffer, sizeof buffer, 0)) > 0) out.insert(out.end(), buffer, buffer + n);
    return out;
}

// Matches only the tail of a log line, whatever its level or file.
bool loggedEnding(const std::string& message) {
    for (const std::string& line : Logger::lines())
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    return false;
}

// Value of one uppercase hex digit: 'A' to 'F' give 10 to 15, '0' to '9' give 0 to 9; lowercase is
// not handled.
int hex(char c) {
    return c >= 'A' ? c - 'A' + 10 : c - '0';
}
// The image holds each memory byte as two hex characters, so byte N is characters 2N and 2N+1. For
// "07D6" at 0x100, byteAt(0x100) is 7 and byteAt(0x101) is 0xD6.
int byteAt(const std::string& image, int address) {
    return hex(image[2 * address]) * 16 + hex(image[2 * address + 1]);
}

// Only the query for address 0x24 is answered. The answer echoes the four header bytes, adds one
// data byte and a XOR check: 05^00^24^01^0A = 2A.
TEST(SuuntoEmulator, AnswersTheModelQueryAtLowAddress24Only) {
    DeviceSuuntoEmu emu;
    EXPECT_EQ(emu.open(), 0);
    // The last byte is the XOR of the first four: 05^00^24^01 = 0x20.
    unsigned char query[] = {0x05, 0x00, 0x24, 0x01, 0x20};
    Logger::clear();
    EXPECT_EQ(emu.write_serial(query, 5), 5);
    EXPECT_TRUE(loggedEnding("Choosing answer 0x05"));
    EXPECT_EQ(drain(emu), (std::vector<unsigned char>{0x05, 0x00, 0x24, 0x01, 0x0A, 0x2A}));

    unsigned char other[] = {0x05, 0x00, 0x16, 0x02, 0x11};
    // A query at another address, and an unknown command, are accepted in full but leave nothing
    // to read.
    EXPECT_EQ(emu.write_serial(other, 5), 5);
    unsigned char byte = 0;
    EXPECT_EQ(emu.read_serial(&byte, 1, 0), -1);
    unsigned char unknown[] = {0x0A, 0xA5, 0xAF};
    EXPECT_EQ(emu.write_serial(unknown, 3), 3);
    EXPECT_EQ(emu.read_serial(&byte, 1, 0), -1);
}

// The first dive request gives six packets of 32 data bytes, one of 28 and an empty closing packet
// with start byte 09. That is 6*35 + 31 + 3 = 244 bytes, 220 of them data.
TEST(SuuntoEmulator, TheDiveAnswerIsEightCheckedPackets) {
    DeviceSuuntoEmu emu;
    unsigned char first[] = {0x08, 0xA5, 0xAD};
    emu.write_serial(first, 3);
    const std::vector<unsigned char> answer = drain(emu);
    ASSERT_EQ(answer.size(), 244u);
    std::size_t at = 0;
    int packets = 0, data = 0;
    while (at < answer.size()) {
        const unsigned char start = answer[at], length = answer[at + 1];
        unsigned char crc = 0;
        // The XOR runs over start, length, data and check byte (3 + length bytes), so a correct
        // packet gives 0.
        for (std::size_t k = at; k < at + 3 + length; ++k) crc ^= answer[k];
        EXPECT_EQ(crc, 0) << "packet " << packets;
        EXPECT_EQ(start, packets < 7 ? 0x08 : 0x09);
        EXPECT_EQ(length, packets < 6 ? 32 : packets == 6 ? 28 : 0);
        data += length;
        at += 3u + length;
        ++packets;
    }
    EXPECT_EQ(packets, 8);
    EXPECT_EQ(data, 220);
    // Index 6 is data byte 4 of the first packet, after its start and length bytes.
    EXPECT_EQ(answer[2 + 4], 0x80);  // the end marker of the samples
}

TEST(SuuntoEmulator, NextDiveOnAnEmptyQueueIsTheEmptyPacket) {
    DeviceSuuntoEmu emu;
    unsigned char byte = 0;
    // Before any command nothing is queued.
    EXPECT_EQ(emu.read_serial(&byte, 1, 0), -1);
    unsigned char next[] = {0x09, 0xA5, 0xAC};
    emu.write_serial(next, 3);
    EXPECT_EQ(emu.read_serial(&byte, 1, 0), 1);
    EXPECT_EQ(byte, 0x09);
    // The next-dive command with nothing to hand answers the empty packet 09 00 09, whose check is
    // 09^00.
    EXPECT_EQ(drain(emu), (std::vector<unsigned char>{0x00, 0x09}));
}

TEST(MaresEmulator, AnswersAReadWithEchoDataChecksumAndClose) {
    DeviceMaresEmu emu;
    // The address is read low byte first, "00" then "01", giving 0x100; "0A" asks for 10 bytes.
    std::string command = "<5100010A00>";  // 10 bytes at 0x100, any checksum
    Logger::clear();
    EXPECT_EQ(emu.write_serial(reinterpret_cast<unsigned char*>(&command[0]), 12), 12);
    EXPECT_TRUE(loggedEnding("Reading memory at 0x0100 : 256"));
    EXPECT_EQ(emu.last_address(), 0x100);
    const std::vector<unsigned char> answer = drain(emu);
    // The answer is the 12-byte echo, "<", 20 hex characters for 10 bytes, two hex digits of their
    // character sum mod 256, and ">": 12+1+20+2+1 = 36.
    ASSERT_EQ(answer.size(), 36u);
    const std::string text(answer.begin(), answer.end());
    const std::string data = "07D604020005001A0128";
    int sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFF);
    EXPECT_EQ(text, command + "<" + data + checksum + ">");
}

TEST(MaresEmulator, IgnoresWhatIsNotAReadCommand) {
    DeviceMaresEmu emu;
    for (std::string command :
         {std::string("<5200010A00>"), std::string("<4100010A00>"), std::string("<51")}) {
        EXPECT_EQ(
            emu.write_serial(reinterpret_cast<unsigned char*>(&command[0]), static_cast<int>(command.size())),
            static_cast<int>(command.size()));
        unsigned char byte = 0;
        EXPECT_EQ(emu.read_serial(&byte, 1, 0), -1) << command;
    }
    // Beyond the 45,000 bytes of the image there is nothing to answer.
    std::string beyond = "<51F0AF4000>";
    // "F0AF" is 0xAFF0 = 45040, past the last byte 44999, so nothing is queued.
    emu.write_serial(reinterpret_cast<unsigned char*>(&beyond[0]), 12);
    unsigned char byte = 0;
    EXPECT_EQ(emu.read_serial(&byte, 1, 0), -1);
    std::string last = "<51C7AF0100>";  // the very last byte, 0xAFC7 = 44999
    emu.write_serial(reinterpret_cast<unsigned char*>(&last[0]), 12);
    // One byte gives 12 echoed + 1 + 2 data characters + 2 checksum + 1 = 18.
    EXPECT_EQ(drain(emu).size(), 12u + 1 + 2 + 2 + 1);
}

// The canned memory: 41 dives whose headers and samples agree.
TEST(MaresEmulator, TheCannedMemoryHoldsFortyOneConsistentDives) {
    DeviceMaresEmu emu;
    const std::string& image = emu.image();
    // 90000 characters hold 45000 bytes. Bytes below 0x100 are all F, and fifty 52-byte header
    // slots run from 0x100 to 0xB28.
    ASSERT_EQ(image.size(), 90000u);
    EXPECT_EQ(image.substr(2 * 0x100, 104),
              "07D604020005001A0128107080A0201000000C1900000000FE006C0400040F6E0F6E0F6E0F6E0F6E0F6E0F6E0F6E0F"
              "6E0F6E0E"
              "00");
    // Samples start at 0xB30.
    EXPECT_EQ(image.substr(2 * 0xB30, 4), "2100");
    // The two bytes at 0xB28, just past the fiftieth slot (0x100 + 50*52), are held as NUL
    // characters, not hex digits.
    EXPECT_EQ(image.substr(2 * 0xB28, 4), std::string(4, '\0'));
    EXPECT_EQ(image.substr(2 * 0xB2A, 12), std::string(12, 'F'));
    EXPECT_EQ(image.substr(2 * 0x2A70), std::string(90000 - 2 * 0x2A70, 'F'));
    EXPECT_EQ(image.substr(0, 2 * 0x100), std::string(2 * 0x100, 'F'));

    int sample = 0;  // index of the next dive's first sample
    std::string previous;
    for (int slot = 0; slot < 50; ++slot) {
        // Slot s starts at 0x100 + 52*s; slots 41 to 49 are unused and read all F.
        const int at = 0x100 + 52 * slot;
        if (slot >= 41) {
            EXPECT_EQ(image.substr(2 * at, 104), std::string(104, 'F')) << slot;
            continue;
        }
        // Header bytes 0 and 1 are the year, high byte first, then month, day, hour and minute.
        // The fixed-width text must grow slot by slot, so string order checks time order.
        const int year = byteAt(image, at) * 256 + byteAt(image, at + 1);
        char when[32];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", year, byteAt(image, at + 2),
                      byteAt(image, at + 3), byteAt(image, at + 4), byteAt(image, at + 5));
        EXPECT_GT(std::string(when), previous) << "slot " << slot << " out of order";
        previous = when;
        if (slot == 0) {
            EXPECT_EQ(previous, "2006-04-02 00:05");
        }
        if (slot == 40) {
            EXPECT_EQ(previous, "2010-06-29 14:14");
        }
        // Byte 7 counts the dive's samples; bytes 8 and 9 hold its maximum depth, high byte first.
        const int count = byteAt(image, at + 7);
        const int maxDepth = byteAt(image, at + 8) * 256 + byteAt(image, at + 9);
        if (slot == 0) {
            EXPECT_EQ(count, 26);
        }
        if (slot == 40) {
            EXPECT_EQ(count, 136);
        }
        int deepest = 0;
        for (int i = 0; i < count; ++i) {
            // All dives' samples lie end to end from 0xB30, two bytes each, so this dive's samples
            // follow those of earlier slots.
            const int address = 0xB30 + 2 * (sample + i);
            // The depth is the first byte plus the low two bits of the second as bits 8 and 9, so
            // 0 to 1023. Each must stay below 500, and the largest must equal the header's
            // maximum.
            const int depth = (byteAt(image, address + 1) & 3) * 256 + byteAt(image, address);
            deepest = std::max(deepest, depth);
            EXPECT_LT(depth, 500) << slot;
        }
        EXPECT_EQ(deepest, maxDepth) << "slot " << slot;
        sample += count;
    }
    // 3997 samples are 7994 bytes, ending at 0x2A6A, before the all-F tail that starts at 0x2A70.
    EXPECT_EQ(sample, 3997);
}

}  // namespace
