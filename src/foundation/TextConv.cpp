/*
 * Converts between UTF-8 and wide strings by way of Unicode code points: decodeOne reads one code
 * point from UTF-8, and encodeOne writes one back. Where wchar_t has two bytes, code points above
 * U+FFFF travel as surrogate pairs. Malformed UTF-8 becomes U+FFFD one byte at a time, code points
 * UTF-8 cannot carry become '?', and both directions stop at the first NUL.
 */
#include "foundation/TextConv.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at text[i]; malformed input gives U+FFFD and
// consumes one byte, so nothing after it is lost.
char32_t decodeOne(const std::string& text, std::size_t& i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a stray continuation byte or 0xF8 and above falls to the final branch.
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + len > text.size()) {
        ++i;
        return kReplacement;
    }
    // Each continuation byte adds six bits: for C3 A9, cp starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) {
        if (!isContinuation(at(i + k))) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 would give 0, below the two-byte minimum 0x80), values past
    // U+10FFFF, and surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void encodeOne(char32_t cp, std::string& out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = '?';  // not representable
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::wstring s2ws(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = decodeOne(text, i);
        if (cp == 0) break;  // the result ends at the first NUL, as a C string would
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                // For U+1F600, v = 0xF600 gives the pair 0xD83D, 0xDE00.
                const char32_t v = cp - 0x10000;
                out += static_cast<wchar_t>(0xD800 + (v >> 10));
                out += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
                continue;
            }
        }
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string ws2s(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Going through uint32_t keeps the bits, so a negative wchar_t ends up above U+10FFFF and
        // encodeOne writes '?' for it.
        char32_t cp = static_cast<char32_t>(static_cast<std::uint32_t>(text[i]));
        if (cp == 0) break;
        if constexpr (sizeof(wchar_t) == 2) {
            // A high surrogate joins only a low one right after it; an unpaired half stays as it
            // is, and encodeOne writes '?' for it.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                const char32_t lo = static_cast<char32_t>(text[i + 1]);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        encodeOne(cp, out);
    }
    return out;
}
