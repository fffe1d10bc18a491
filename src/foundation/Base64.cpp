/*
 * Converts bytes to and from Base64 text using the alphabet in base64_chars, padding output with
 * "=". Encoding turns every 3 bytes into 4 characters and pads the last group. Decoding maps
 * characters back to 6-bit values through valueOf and stops at the first padding or foreign
 * character instead of failing.
 */
#include "foundation/Base64.h"

namespace {

// Inverse of base64_chars for a character already accepted by is_base64; any other character that
// is not '+' maps to 63, so it is only called after that check.
unsigned char valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
    return c == '+' ? 62 : 63;
}

}  // namespace

bool is_base64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    // Each full or partial group of 3 bytes takes 4 characters: 4 bytes reserve 8.
    out.reserve((length + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned char a = bytes[i], b = bytes[i + 1], c = bytes[i + 2];
        out += base64_chars[a >> 2];
        out += base64_chars[((a & 0x03) << 4) | (b >> 4)];
        out += base64_chars[((b & 0x0F) << 2) | (c >> 6)];
        out += base64_chars[c & 0x3F];
    }
    // left is 0, 1 or 2; 1 byte gives 2 characters and "==", 2 bytes give 3 characters and "=".
    const unsigned int left = length - i;
    if (left > 0) {
        const unsigned char a = bytes[i];
        const unsigned char b = left > 1 ? bytes[i + 1] : 0;
        const unsigned char group[4] = {static_cast<unsigned char>(a >> 2),
                                        static_cast<unsigned char>(((a & 0x03) << 4) | (b >> 4)),
                                        static_cast<unsigned char>((b & 0x0F) << 2), 0};
        for (unsigned int k = 0; k < left + 1; ++k) out += base64_chars[group[k]];
        for (unsigned int k = left + 1; k < 4; ++k) out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned char group[4];
    int n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=' || !is_base64(c)) break;
        group[n++] = valueOf(c);
        if (n == 4) {
            out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
            out += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
            out += static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
            n = 0;
        }
    }
    // A single leftover character carries only 6 bits, less than a byte, so it is dropped. Two or
    // three leftover characters give 1 or 2 bytes; the zero-filled slots only complete the
    // arithmetic.
    if (n >= 2) {
        for (int k = n; k < 4; ++k) group[k] = 0;
        const char bytes[3] = {static_cast<char>((group[0] << 2) | (group[1] >> 4)),
                               static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)),
                               static_cast<char>(((group[2] & 0x03) << 6) | group[3])};
        out.append(bytes, static_cast<std::size_t>(n - 1));
    }
    return out;
}
