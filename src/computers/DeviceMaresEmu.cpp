/*
 * Emulates the memory reads of a Mares M2. The constructor fills a text image with "F" pairs and
 * copies the canned blocks over it. write_serial parses a read command and queues its echo and
 * answer, and read_serial hands the queue out in order. A command that gets no answer leaves the
 * queue as it was, so a read on an empty queue returns -1.
 */
#include "computers/DeviceMaresEmu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "computers/DeviceMaresEmuMemory.h"
#include "foundation/Logger.h"

DeviceMaresEmu::DeviceMaresEmu(Sleeper sleeper) : Device(std::move(sleeper)), memory(2 * MEMORY_BYTES, 'F') {
    std::memset(hex_value, 0, sizeof hex_value);
    // Only digits and upper-case letters count; any other character, lower case included, reads as
    // 0.
    for (int c = '0'; c <= '9'; ++c) hex_value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) hex_value[c] = static_cast<unsigned char>(c - 'A' + 10);
    for (const MaresEmuBlock& block : kMaresEmuBlocks)
        memory.replace(2 * static_cast<std::size_t>(block.address), static_cast<std::size_t>(block.length),
                       block.text, static_cast<std::size_t>(block.length));
}

int DeviceMaresEmu::open() {
    return 0;
}

void DeviceMaresEmu::close() {}

int DeviceMaresEmu::write_serial(unsigned char* command, int length) {
    // "<51" low byte, high byte, count, checksum ">": nine characters are looked at.
    if (length < 9 || command[1] != '5' || command[2] != '1') return length;
    const unsigned char* c = command;
    // Characters 3 and 4 are the low byte and 5 and 6 the high byte: with "2001" in characters 3
    // to 6, the address is 0x0120, which is 288.
    address = hex_value[c[5]] * 4096 + hex_value[c[6]] * 256 + hex_value[c[3]] * 16 + hex_value[c[4]];
    SV_LOG("INFO", "Reading memory at 0x%.1s%.1s%.1s%.1s : %d", reinterpret_cast<const char*>(c + 5),
           reinterpret_cast<const char*>(c + 6), reinterpret_cast<const char*>(c + 3),
           reinterpret_cast<const char*>(c + 4), address);
    const int count = hex_value[c[7]] * 16 + hex_value[c[8]];
    // The real M2 has nothing to say beyond its memory either: no answer.
    if (address + count > MEMORY_BYTES) return length;

    const char* data = memory.data() + 2 * address;
    unsigned int sum = 0;
    // The checksum adds the character codes of the hex text, not the byte values: two FF bytes are
    // four "F" of 70 each, 280, written as "18".
    for (int i = 0; i < 2 * count; ++i) sum += static_cast<unsigned char>(data[i]);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFF);

    answers.insert(answers.end(), command, command + length);
    answers.push_back('<');
    answers.insert(answers.end(), data, data + 2 * count);
    answers.push_back(static_cast<unsigned char>(checksum[0]));
    answers.push_back(static_cast<unsigned char>(checksum[1]));
    answers.push_back('>');
    return length;
}

int DeviceMaresEmu::read_serial(unsigned char* buffer, unsigned int length, int) {
    if (answers.empty()) return -1;
    const std::size_t n = std::min<std::size_t>(length, answers.size());
    std::copy(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}
