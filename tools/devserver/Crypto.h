#pragma once

#include <string>

// Secrets of the development service: salted password hashes, random tokens and
// the digests under which tokens are kept.
namespace Crypto {

// Random bytes from OpenSSL's generator; throws std::runtime_error if it fails.
std::string randomBytes(std::size_t count);
// Lower-case hexadecimal of `count` random bytes.
std::string randomHex(std::size_t count);
std::string toHex(const std::string& bytes);

// PBKDF2-HMAC-SHA256, 32 bytes.
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations);
// SHA-256 in hexadecimal; tokens are stored this way so the database holds no usable session.
std::string sha256Hex(const std::string& text);
// Comparison whose time does not depend on where the texts differ.
bool equalSecrets(const std::string& a, const std::string& b);

}  // namespace Crypto
