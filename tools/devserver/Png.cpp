/*
 * Builds PNG files by hand from raw RGB bytes and draws per-user avatars with them. encodeRgb adds
 * a filter byte to each row, deflates the rows with zlib and wraps them in IHDR, IDAT and IEND
 * chunks after the signature. avatar mixes a background colour from the seed, draws a pale head
 * and shoulders, and passes the pixels to encodeRgb.
 */
#include "Png.h"

#include <zlib.h>

#include <stdexcept>

namespace Png {

namespace {

// Most significant byte first, as PNG needs for chunk lengths and header fields.
void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// A chunk is the data length, four type bytes, the data, and then a CRC-32 taken over the type and
// data but not over the length.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

}  // namespace

std::string encodeRgb(const std::string& pixels, unsigned width, unsigned height) {
    // A 2x2 image needs exactly 12 bytes; any other count throws before encoding.
    if (pixels.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument("pixel count");
    std::string raw;
    raw.reserve(pixels.size() + height);
    // Each row gets a leading 0, so 2x2 becomes 14 bytes.
    for (unsigned row = 0; row < height; ++row) {
        raw += '\0';  // filter: none
        raw.append(pixels, static_cast<std::size_t>(row) * width * 3, static_cast<std::size_t>(width) * 3);
    }
    // compressBound is the worst case; compress2 writes the real size back into packedSize, which
    // the resize keeps.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("PNG compression failed");
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    // IHDR holds 13 bytes: width, height, bit depth, colour type and three zero method bytes.
    std::string header;
    put32(header, width);
    put32(header, height);
    header += '\x08';                // bit depth
    header += '\x02';                // colour type: RGB
    header += std::string(3, '\0');  // compression, filter, interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", std::string());
    return png;
}

std::string avatar(std::uint64_t seed, unsigned size) {
    // A mixing step so neighbouring ids get unrelated colours.
    std::uint64_t h = seed * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    // Channels fall in 40–167, 60–187 and 110–237, so the background stays darker than the face
    // colour.
    const unsigned char back[3] = {static_cast<unsigned char>(40 + (h & 0x7F)),
                                   static_cast<unsigned char>(60 + ((h >> 8) & 0x7F)),
                                   static_cast<unsigned char>(110 + ((h >> 16) & 0x7F))};
    const unsigned char face[3] = {240, 244, 248};
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(size) * size * 3);
    const double c = size / 2.0;
    for (unsigned y = 0; y < size; ++y) {
        for (unsigned x = 0; x < size; ++x) {
            // A head and shoulders in the light colour on the diver's own background.
            const double dx = x + 0.5 - c, dy = y + 0.5 - size * 0.38;
            const double sy = y + 0.5 - size * 1.05;
            const bool head = dx * dx + dy * dy < (size * 0.2) * (size * 0.2);
            const bool body = dx * dx + sy * sy < (size * 0.42) * (size * 0.42);
            const unsigned char* colour = head || body ? face : back;
            pixels.append(reinterpret_cast<const char*>(colour), 3);
        }
    }
    return encodeRgb(pixels, size, size);
}

}  // namespace Png
