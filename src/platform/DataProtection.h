#pragma once

#include <optional>
#include <string>

namespace platform {

// Per-user data protection: only the same user on the same machine can turn a
// protected blob back. The description is bound to the blob, so a blob
// unprotected under another description (another entry's name) fails, and so
// does any altered byte.
// Linux: AES-256-GCM under a random key kept in a private file (0600) of the
// user's configuration folder, created on first use.
std::optional<std::string> protectData(const std::string& data, const std::string& description);
std::optional<std::string> unprotectData(const std::string& blob, const std::string& description);
// Whether the bytes have the layout of a protected blob (whether or not they
// can be turned back).
bool isProtectedBlob(const std::string& blob);
// Where the protection key is kept, for messages about entries it cannot open.
std::string protectionKeyLocation();

}  // namespace platform
