#pragma once

// The canned memory of the Mares M2 emulator: blocks of hexadecimal text, two
// characters per byte, copied over an image whose bytes all read FF.
struct MaresEmuBlock {
    int address;       // memory address of the first byte
    const char* text;  // may hold NUL characters
    int length;        // characters
};

extern const MaresEmuBlock kMaresEmuBlocks[3];
