// Base64 on any bytes: decoding them as text, and encoding them then decoding
// the result, which must give them back.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = base64_decode(text);
    // At most three bytes for every four characters, and a whole group for a
    // whole group of the alphabet.
    FUZZ_CHECK(decoded.size() <= size / 4 * 3 + 2);
    std::size_t run = 0;
    while (run < size && is_base64(data[run])) ++run;
    FUZZ_CHECK(decoded.size() == run / 4 * 3 + (run % 4 > 1 ? run % 4 - 1 : 0));
    // Decoding stops at the first character outside the alphabet: what it read
    // encodes back to that text when no bits were left over.
    if (run % 4 == 0) {
        const std::string again = base64_encode(reinterpret_cast<const unsigned char*>(decoded.data()),
                                                static_cast<unsigned>(decoded.size()));
        FUZZ_CHECK(again == text.substr(0, run));
    }

    const std::string encoded = base64_encode(data, static_cast<unsigned>(size));
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    for (const char c : encoded) FUZZ_CHECK(is_base64(static_cast<unsigned char>(c)) || c == '=');
    FUZZ_CHECK(base64_decode(encoded) == text);
    return 0;
}
