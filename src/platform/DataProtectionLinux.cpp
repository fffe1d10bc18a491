#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/Folders.h"

namespace platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Blob layout: version byte, nonce, cipher text, tag.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr char kKeyFileName[] = "protection.key";

using Key = std::array<unsigned char, kKeySize>;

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

bool userKey(Key& key) {
    const std::string folder = configFolder();
    if (folder.empty()) return false;
    const std::string path = folder + kKeyFileName;
    if (readKeyFile(path, key)) return true;
    // Another process may have created it since we looked: read that one.
    if (access(path.c_str(), F_OK) == 0) return readKeyFile(path, key);  // never replace a key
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

}  // namespace

std::string protectionKeyLocation() {
    const std::string folder = configFolder();
    return folder.empty() ? std::string(kKeyFileName) : folder + kKeyFileName;
}

std::optional<std::string> protectData(const std::string& data, const std::string& description) {
    if (data.size() > static_cast<std::size_t>(INT_MAX) - kOverhead || description.size() > INT_MAX)
        return std::nullopt;
    Key key{};
    if (!userKey(key)) return std::nullopt;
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
    OPENSSL_cleanse(key.data(), key.size());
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
    Key key{};
    if (!userKey(key)) return std::nullopt;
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
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(&data[0], data.size());
        return std::nullopt;
    }
    return data;
}

}  // namespace platform
