/*
 * Wraps OpenSSL for the development service: random bytes and their hexadecimal form for tokens,
 * PBKDF2-HMAC-SHA256 password hashes, SHA-256 digests in hexadecimal and a comparison whose time
 * does not depend on the content. A failure reported by OpenSSL becomes std::runtime_error.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace Crypto {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of zero skips OpenSSL and yields an empty string.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the random generator failed");
    return out;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
        out += digits[u >> 4];
        out += digits[u & 0x0F];
    }
    return out;
}

std::string randomHex(std::size_t count) {
    return toHex(randomBytes(count));
}

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    // The 32-byte buffer sets the derived key's length.
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("password hashing failed");
    return out;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("hashing failed");
    return toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

bool equalSecrets(const std::string& a, const std::string& b) {
    // Texts of different lengths differ at once; only the comparison of equal-length content takes
    // constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Crypto
