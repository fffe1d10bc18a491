#pragma once

#include <string>

inline constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An ASCII letter or digit, "+" or "/"; never depends on the locale.
bool is_base64(unsigned char c);
std::string base64_encode(const unsigned char* bytes, unsigned int length);
// Stops at the first "=" or character outside the alphabet; never fails.
std::string base64_decode(const std::string& text);
