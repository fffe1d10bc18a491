#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "platform/SecretStore.h"

namespace platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Blob layout: version byte, nonce, cipher text, tag.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr char kKeyFileName[] = "protection.key";
// Left beside the profile once the key is in the keyring: from then on a
// missing key file means "ask the keyring", never "make a new key".
constexpr char kMarkerName[] = "protection.keyring";
constexpr char kMarkerText[] =
    "The key that seals this profile's protected entries is kept in the desktop keyring\n"
    "(item \"SorvaneAgent profile key\"). See the README, section Settings.\n";
// Held while the key is looked for, created or moved into the keyring.
constexpr char kLockName[] = "protection.lock";
// The key file's name while a move into the keyring wipes it: out of the way
// first, so that no process ever reads a half-wiped key as the key.
constexpr char kMovedName[] = "protection.key.moved";

using Key = std::array<unsigned char, kKeySize>;

std::string protectionKeyFile() {
    const std::string folder = configFolder();
    return folder.empty() ? std::string(kKeyFileName) : folder + kKeyFileName;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The key file must be ours, a plain file (no link), and exactly one key long.
// One that others may read is made private again.
bool readKeyFile(const std::string& path, Key& key) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_size == static_cast<off_t>(kKeySize);
    if (ok && (st.st_mode & 077) != 0) {
        const bool tightened = fchmod(fd, 0600) == 0;
        SV_LOG("WARNING", "The protection key %s could be read by other users (mode %03o)%s", path.c_str(),
               static_cast<unsigned>(st.st_mode & 0777),
               tightened ? "; it is now 0600" : " and could not be made private");
    }
    std::size_t got = 0;
    while (ok && got < kKeySize) {
        const ssize_t n = read(fd, key.data() + got, kKeySize - got);
        if (n <= 0)
            ok = false;
        else
            got += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok;
}

// The key file as it is today: read, or created once (race-safe) when missing.
// With `mayCreate` false a missing file is not replaced by a new key.
bool fileKey(const std::string& path, Key& key, bool mayCreate) {
    if (readKeyFile(path, key)) return true;
    // Another process may have created it since we looked: read that one.
    if (access(path.c_str(), F_OK) == 0) return readKeyFile(path, key);  // never replace a key
    if (!mayCreate) return false;
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    bool exists = false;
    const std::string content(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    const bool created = createFile(path, content, 0600, &exists);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!created && !exists) return false;
    // Whoever won a race to create it, the file now holds the one key.
    return readKeyFile(path, key);
}

// A key of zeros is what a wipe that ended before the file was removed left:
// no key at all.
bool isZero(const Key& key) {
    return std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0; });
}

// Renamed out of the way, then overwritten with zeros before it goes, so the
// key does not linger in the file's old blocks. A process ended at any step
// leaves either the key file as it was or no key file at all.
bool wipeKeyFile(const std::string& path, std::string& error) {
    const std::string moved = parentFolder(path) + kMovedName;
    if (rename(path.c_str(), moved.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const int fd = open(moved.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        const Key zeros{};
        ok = write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size()) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
    }
    ok = unlink(moved.c_str()) == 0 && ok;
    if (!ok) error = std::strerror(errno);
    return ok;
}

const char kKeyringItem[] = "in the desktop keyring (item \"SorvaneAgent profile key\")";
const char kKeyringOnly[] =
    "The profile key is kept in the desktop keyring, but the setting key_store is file: set it to auto, or move "
    "the key back into the file as the README says";
const char kKeyringAbsent[] =
    "The desktop keyring, which keeps the profile key, does not answer: start it to use the saved session";

std::string zeroKeyProblem(const std::string& path) {
    return "The protection key " + path +
           " holds only zeros (a move into the desktop keyring did not finish): "
           "start the desktop keyring, or remove the file to start with a new key and sign in again";
}

// The choice of store, made once per configuration, and the keys the keyring
// gave (kept for the process: each lookup is a round trip over the bus and
// may prompt). Guarded by `lock`; keyring work happens under it too, so the
// threads of one process ask the keyring one at a time.
struct KeyState {
    std::mutex lock;
    KeyStore configured = KeyStore::Auto;
    bool mayMove = true;
    bool chosen = false;
    bool keyring = false;
    bool logged = false;
    std::vector<Key> ringKeys;  // the keyring's key, then a differing key file's
};

KeyState& keyState() {
    static KeyState* state = new KeyState;  // used until the very end of the process
    return *state;
}

thread_local std::string t_keyProblem;

std::string markerPath(const std::string& folder) {
    return folder + kMarkerName;
}

// Decides where the key is, once. Holds state.lock.
void choose(KeyState& state) {
    if (state.chosen) return;
    std::string why;
    if (state.configured == KeyStore::File) {
        state.keyring = false;
        why = "the setting key_store is file";
    } else if (secret_store::answers(why)) {
        state.keyring = true;
    } else if (state.configured == KeyStore::Keyring) {
        // Asked for the keyring only: ask again next time, never use a file.
        state.keyring = true;
        if (!state.logged) SV_LOG("WARNING", "Profile key: the setting key_store is keyring, but %s", why.c_str());
        state.logged = true;
        return;
    } else {
        state.keyring = false;
    }
    state.chosen = true;
    if (state.keyring)
        SV_LOG("INFO", "Profile key: kept %s (%s)", kKeyringItem, why.c_str());
    else
        SV_LOG("INFO", "Profile key: kept in the file %s (%s)", protectionKeyFile().c_str(), why.c_str());
    state.logged = true;
}

// The key moves into the keyring: stored, read back and compared; only then
// is the file removed. Any failure leaves the file in place.
void moveKeyFile(const std::string& path, const std::string& folder, const Key& key) {
    const std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
    std::string error, back;
    secret_store::Result r = secret_store::store(bytes, error);
    if (r == secret_store::Result::Found) r = secret_store::lookup(back, error);
    const bool same = r == secret_store::Result::Found && back == bytes;
    if (!back.empty()) OPENSSL_cleanse(&back[0], back.size());
    if (r == secret_store::Result::Found && !same) error = "the keyring gave back another key";
    if (!same) {
        SV_LOG("WARNING", "Profile key: not moved into the desktop keyring (%s); it stays in %s", error.c_str(),
               path.c_str());
        return;
    }
    createFile(markerPath(folder), kMarkerText, 0600);
    if (!wipeKeyFile(path, error)) {
        SV_LOG("WARNING", "Profile key: moved into the desktop keyring, but %s could not be removed (%s)",
               path.c_str(), error.c_str());
        return;
    }
    SV_LOG("INFO", "Profile key: moved from %s into the desktop keyring", path.c_str());
}

// The keys from the keyring, creating the key there, or moving the key file
// there, when needed. Holds state.lock; other processes are kept out by a
// lock file, so that two of them never store two different keys.
bool keyringKeys(KeyState& state, std::vector<Key>& keys) {
    if (!state.ringKeys.empty()) {
        keys = state.ringKeys;
        return true;
    }
    const std::string folder = configFolder();
    if (folder.empty()) {
        t_keyProblem = "The profile key cannot be had: there is no configuration folder";
        return false;
    }
    const FileLock guard(folder + kLockName);
    if (!guard.locked()) {
        t_keyProblem = "The profile key cannot be had: " + guard.problem();
        return false;
    }
    const std::string path = folder + kKeyFileName;
    Key file{};
    bool haveFile = access(path.c_str(), F_OK) == 0;
    if (haveFile && !readKeyFile(path, file)) {
        t_keyProblem = "The protection key " + path + " cannot be read";
        return false;
    }
    std::string error;
    if (haveFile && isZero(file)) {
        // Left by a move that ended between wiping and removing: no key.
        haveFile = false;
        if (unlink(path.c_str()) == 0)
            SV_LOG("INFO", "Profile key: removed %s, which held only zeros", path.c_str());
    }
    // Left by a move that ended while it wiped the file: the move had checked
    // the key in the keyring before.
    const std::string moved = folder + kMovedName;
    if (unlink(moved.c_str()) == 0)
        SV_LOG("INFO", "Profile key: removed %s, left by an earlier move into the desktop keyring",
               moved.c_str());
    std::string stored;
    secret_store::Result r = secret_store::lookup(stored, error);
    if (r == secret_store::Result::Missing && haveFile) {
        // Should the move fail, this run goes on with the file's key.
        if (state.mayMove)
            moveKeyFile(path, folder, file);
        else
            SV_LOG("INFO", "Profile key: left in %s, as the setting key_store could not be read",
                   path.c_str());
        keys = {file};
        state.ringKeys = keys;
        OPENSSL_cleanse(file.data(), file.size());
        return true;
    }
    if (r == secret_store::Result::Missing) {
        if (access(markerPath(folder).c_str(), F_OK) == 0)
            SV_LOG("WARNING", "%s",
                   "Profile key: the desktop keyring no longer holds it; a new one is made, and entries "
                   "sealed with the old one cannot be opened");
        Key fresh{};
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
            t_keyProblem = "The profile key cannot be had: no random key could be made";
            return false;
        }
        r = secret_store::store(std::string(reinterpret_cast<const char*>(fresh.data()), fresh.size()), error);
        OPENSSL_cleanse(fresh.data(), fresh.size());
        // Read back: the key is what the keyring holds.
        if (r == secret_store::Result::Found) r = secret_store::lookup(stored, error);
        if (r == secret_store::Result::Found) createFile(markerPath(folder), kMarkerText, 0600);
    }
    if (r == secret_store::Result::Found && stored.size() != kKeySize) {
        r = secret_store::Result::Failed;
        error = "the keyring's key has " + std::to_string(stored.size()) + " bytes";
    }
    if (r != secret_store::Result::Found) {
        if (!stored.empty()) OPENSSL_cleanse(&stored[0], stored.size());
        secret_store::disconnect();  // the next try starts anew
        SV_LOG("WARNING", "Profile key: %s", error.c_str());
        t_keyProblem = r == secret_store::Result::Locked
                           ? std::string(kKeyringLocked)
                           : "The desktop keyring cannot give the profile key: " + error;
        return false;
    }
    Key ring{};
    std::copy(stored.begin(), stored.end(), ring.begin());
    OPENSSL_cleanse(&stored[0], stored.size());
    keys = {ring};
    if (haveFile) {
        if (file == ring) {
            // A move that stopped before the file was removed.
            if (state.mayMove && wipeKeyFile(path, error))
                SV_LOG("INFO", "Profile key: removed %s, already moved into the desktop keyring", path.c_str());
        } else {
            // Two keys, each may have sealed entries: both are used, the file stays.
            SV_LOG("WARNING",
                   "Profile key: %s holds another key than the desktop keyring; it is kept, and entries "
                   "sealed with either open",
                   path.c_str());
            keys.push_back(file);
        }
    }
    OPENSSL_cleanse(ring.data(), ring.size());
    OPENSSL_cleanse(file.data(), file.size());
    state.ringKeys = keys;
    return true;
}

// The keys that may have sealed this user's entries; the first seals new ones.
bool userKeys(std::vector<Key>& keys) {
    t_keyProblem.clear();
    KeyState& state = keyState();
    std::lock_guard<std::mutex> guard(state.lock);
    choose(state);
    if (state.keyring) {
        if (!state.chosen) {
            t_keyProblem = kKeyringAbsent;
            return false;
        }
        return keyringKeys(state, keys);
    }
    const std::string folder = configFolder();
    if (folder.empty()) return false;
    // A key once moved into the keyring is never replaced by a new file.
    const bool inKeyring = access(markerPath(folder).c_str(), F_OK) == 0;
    Key key{};
    const bool read = fileKey(folder + kKeyFileName, key, !inKeyring);
    if (!read || isZero(key)) {
        // No key file, or the zeros a move that did not finish left.
        if (inKeyring)
            t_keyProblem = state.configured == KeyStore::File ? kKeyringOnly : kKeyringAbsent;
        else if (read)
            t_keyProblem = zeroKeyProblem(folder + kKeyFileName);
        return false;
    }
    keys = {key};
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

void cleanse(std::vector<Key>& keys) {
    for (Key& k : keys) OPENSSL_cleanse(k.data(), k.size());
}

// The blob's text under one key; nothing when the key or any byte is wrong.
std::optional<std::string> openWith(const Key& key, const std::string& blob, const std::string& description) {
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + 1;
    const unsigned char* cipherText = nonce + kNonceSize;
    const std::size_t size = blob.size() - kOverhead;
    std::array<unsigned char, kTagSize> tag{};
    std::copy(cipherText + size, cipherText + size + kTagSize, tag.begin());
    std::string data(size, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(&data[0]);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                      reinterpret_cast<const unsigned char*>(description.data()),
                                      static_cast<int>(description.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain, &len, cipherText, static_cast<int>(size)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
    if (!ok) {
        if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
        return std::nullopt;
    }
    return data;
}

}  // namespace

const char* const kKeyringLocked = "The desktop keyring is locked: unlock it to use the saved session";

void configureKeyStore(KeyStore store, bool mayMove) {
    KeyState& state = keyState();
    std::lock_guard<std::mutex> guard(state.lock);
    cleanse(state.ringKeys);
    state.ringKeys.clear();
    if (state.chosen && state.keyring) secret_store::disconnect();
    state.configured = store;
    state.mayMove = mayMove;
    state.chosen = false;
    state.logged = false;
}

std::string protectionKeyProblem() {
    return t_keyProblem;
}

std::string protectionKeyLocation() {
    KeyState& state = keyState();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        choose(state);
        if (state.keyring) return kKeyringItem;
    }
    return protectionKeyFile();
}

std::optional<std::string> protectData(const std::string& data, const std::string& description) {
    if (data.size() > static_cast<std::size_t>(INT_MAX) - kOverhead || description.size() > INT_MAX)
        return std::nullopt;
    std::vector<Key> keys;
    if (!userKeys(keys)) return std::nullopt;
    const Key& key = keys.front();
    std::string blob(kOverhead + data.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&blob[0]);
    out[0] = kVersion;
    unsigned char* nonce = out + 1;
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + data.size();
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(description.data()),
                          static_cast<int>(description.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipherText, &len, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipherText + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    cleanse(keys);
    if (!ok) return std::nullopt;
    return blob;
}

bool isProtectedBlob(const std::string& blob) {
    return blob.size() >= kOverhead && static_cast<unsigned char>(blob[0]) == kVersion;
}

std::optional<std::string> unprotectData(const std::string& blob, const std::string& description) {
    if (blob.size() < kOverhead || blob.size() > static_cast<std::size_t>(INT_MAX) ||
        description.size() > INT_MAX || static_cast<unsigned char>(blob[0]) != kVersion)
        return std::nullopt;
    std::vector<Key> keys;
    if (!userKeys(keys)) return std::nullopt;
    std::optional<std::string> data;
    for (const Key& key : keys)
        if ((data = openWith(key, blob, description))) break;
    cleanse(keys);
    return data;
}

}  // namespace platform
