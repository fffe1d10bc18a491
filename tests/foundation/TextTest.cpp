/*
 * Checks three foundation helpers with GoogleTest. Base64 is tested against fixed vectors and
 * every byte value, and also for where decoding stops on foreign input. SVException is tested for
 * the text it reports when plain, chained, copied and caught through std::exception. The UTF-8 and
 * wide-string conversions are tested for round trips, replacement of malformed input and
 * independence from the C locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "foundation/Base64.h"
#include "foundation/SVException.h"
#include "foundation/TextConv.h"

namespace {

// Wraps the byte-pointer interface so that cases can be written as strings; the size is narrowed
// to unsigned int, which these short inputs fit.
std::string encode(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()),
                         static_cast<unsigned int>(s.size()));
}

TEST(Base64, Vectors) {
    // Each pair is checked in both directions: 1, 2 and 4 bytes exercise the padded endings, and
    // the last two cases produce the '/' and '+' digits and carry an embedded NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(encode(plain), coded) << coded;
        EXPECT_EQ(base64_decode(coded), plain) << coded;
    }
}

TEST(Base64, DecodeStopsAtTheFirstForeignCharacter) {
    // Missing padding is tolerated: two characters still decode to one byte.
    EXPECT_EQ(base64_decode("YQ"), "a");
    EXPECT_EQ(base64_decode("YWJj YWJj"), "abc");
    EXPECT_EQ(base64_decode("YWJjY"), "abc");  // a lone last character gives nothing
    // A '=' in the middle ends decoding, so only the two characters before it count.
    EXPECT_EQ(base64_decode("YW=Jj"), "a");
    EXPECT_EQ(base64_decode("\x80YWJj"), "");
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Prefix lengths 0, 37, 74 … 222 leave remainders 0, 1 and 2 modulo 3 in turn, so every
    // padding case is round-tripped.
    for (std::size_t len = 0; len < all.size(); len += 37)
        EXPECT_EQ(base64_decode(encode(all.substr(0, len))), all.substr(0, len));
}

TEST(SVExceptionTest, Messages) {
    EXPECT_STREQ(SVException().what(), "Unqualified ZUD Exception");
    EXPECT_STREQ(SVException("Port busy").what(), "Port busy");
    // The chained form joins its own message and the cause's what() with " --- ".
    const SVException chained("Upload failed", std::runtime_error("timeout"));
    EXPECT_STREQ(chained.what(), "Upload failed --- timeout");
    // A copy must report the same joined text as the original.
    const SVException copy = chained;
    EXPECT_STREQ(copy.what(), "Upload failed --- timeout");
    // Catching through std::exception checks that what() is reached through the base class.
    try {
        throw SVException("x");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

TEST(TextConv, RoundTripsAndPortNames) {
    EXPECT_EQ(s2ws("COM3"), L"COM3");
    EXPECT_EQ(s2ws("/dev/ttyUSB0"), L"/dev/ttyUSB0");
    // The inputs cover empty text and sequences of two, three and four UTF-8 bytes.
    for (const std::string s : {"", "plain", "Tauchgänge", "€ 5", "\xF0\x9F\x90\xA0 fish", "日本"})
        EXPECT_EQ(ws2s(s2ws(s)), s);
    EXPECT_EQ(s2ws("Tauchgänge"), L"Tauchg\u00e4nge");
    EXPECT_EQ(ws2s(L"\u20ac"), "\xE2\x82\xAC");
}

TEST(TextConv, MalformedInputIsReplacedNotDropped) {
    // A truncated sequence at the end becomes one U+FFFD instead of being dropped.
    EXPECT_EQ(s2ws("a\xC3"), L"a\uFFFD");
    EXPECT_EQ(s2ws("\xFF"
                   "b"),
              L"\uFFFD"
              L"b");
    EXPECT_EQ(s2ws("\xC0\xAF"), L"\uFFFD\uFFFD");  // overlong form
    // Conversion ends at an embedded NUL, so the bytes after it are not converted.
    EXPECT_EQ(s2ws(std::string("ab\0cd", 5)), L"ab");
}

TEST(TextConv, ResultDoesNotDependOnTheCLocale) {
    const std::wstring expected = L"Tauchg\u00e4nge 3,5 \u20ac";
    for (const char* name : {"C", "de_DE.UTF-8", "C.UTF-8"}) {
        // Locales the system lacks are skipped rather than failing the test.
        if (!std::setlocale(LC_ALL, name)) continue;
        EXPECT_EQ(s2ws("Tauchgänge 3,5 €"), expected) << name;
        EXPECT_EQ(ws2s(expected), "Tauchgänge 3,5 €") << name;
    }
    // Puts the C locale back so that later tests do not run under the last locale set.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
