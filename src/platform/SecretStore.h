#pragma once

#include <string>

namespace platform {

// The desktop's secret store (the Secret Service on the session bus: GNOME
// Keyring, KWallet, KeePassXC), holding one secret: the key that seals the
// profile's protected entries. Every call is bounded in time: nothing here
// waits for a bus or a prompt for ever.
namespace secret_store {

// Whether a Secret Service answers on the session bus within a second. No
// session bus at all is a plain no; an address that leads nowhere too.
// `why` says what was found, for the log.
bool answers(std::string& why);

enum class Result {
    Found,    // the key is in `key`
    Missing,  // no key stored yet
    Locked,   // the keyring is locked and was not unlocked (prompt refused or unanswered)
    Failed,   // anything else; `error` says what
};

// The stored key's bytes. May show the desktop's unlock prompt.
Result lookup(std::string& key, std::string& error);
// Stores the key's bytes in the default collection, replacing a stored one.
// May show the desktop's unlock prompt.
Result store(const std::string& key, std::string& error);

// Forgets the connection to the service, so that the next call starts anew
// (after the service was restarted, or the bus changed).
void disconnect();

}  // namespace secret_store
}  // namespace platform
