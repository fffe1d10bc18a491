#pragma once

#include <optional>
#include <string>

namespace platform {

// Per-user data protection: only the same user on the same machine can turn a
// protected blob back. The description is bound to the blob, so a blob
// unprotected under another description (another entry's name) fails, and so
// does any altered byte.
// Linux: AES-256-GCM under a random per-user key, created on first use and
// kept in the desktop keyring (the Secret Service) where one answers, else in
// a private file (0600) of the user's configuration folder. A key file met
// while the keyring is in use is moved into it.
std::optional<std::string> protectData(const std::string& data, const std::string& description);
std::optional<std::string> unprotectData(const std::string& blob, const std::string& description);
// Whether the bytes have the layout of a protected blob (whether or not they
// can be turned back).
bool isProtectedBlob(const std::string& blob);
// Where the protection key is kept, for messages about entries it cannot open.
std::string protectionKeyLocation();

// Where the key is looked for: the keyring when a Secret Service answers on
// the session bus (else the file), only the keyring, or only the file.
enum class KeyStore { Auto, Keyring, File };
// Set by each program from its settings before the first protected entry;
// Auto until then. Forgets the key and the choice made so far. Without
// `mayMove` (the diver's choice could not be read) a key file is used where it
// is and never moved into the keyring.
void configureKeyStore(KeyStore store, bool mayMove = true);

// What the diver is told while the keyring that holds the key stays locked.
extern const char* const kKeyringLocked;
// Why this thread's last protectData or unprotectData had no key to work
// with, in words for the diver (kKeyringLocked for a locked keyring); empty
// when it had one. Entries then stay as they are: nothing is sealed anew.
std::string protectionKeyProblem();

}  // namespace platform
