/*
 * Turns secret values into tagged text records and back. Protect loads or creates the per-user key
 * at the path KeyPath takes from the environment. seal then encrypts the value with AES-256-GCM
 * under a fresh random 12-byte nonce, authenticating the "aesgcm:" prefix as additional data.
 * Unprotect dispatches on the record's prefix: "plain:" payloads come back as they are, "dpapi:"
 * records are refused, and sealed records are opened with a key that must already exist.
 */
#include "secret/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "secret/key_file.h"

namespace boxwarden::secret {

namespace {

constexpr std::string_view kDpapi = "dpapi:";
constexpr std::string_view kPlain = "plain:";
constexpr std::string_view kSealed = "aesgcm:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// The tag is authenticated too, so a payload cannot be moved under another tag.
Result<std::string> seal(const Key& key, std::string_view value) {
    std::string record(kSealed);
    // The layout is prefix, nonce, ciphertext (as long as the value under GCM) and tag; a 5-byte
    // value gives 7 + 12 + 5 + 16 = 40 bytes.
    record.resize(kSealed.size() + kNonceSize + value.size() + kTagSize);
    unsigned char* nonce = bytes(record) + kSealed.size();
    unsigned char* out = nonce + kNonceSize;
    // GCM needs a nonce that is never reused with the same key, so each record draws its own at
    // random.
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("secret store: no random source");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    // The update with a null output feeds the prefix in as additional data. For GCM the final call
    // writes no bytes (fin stays 0), so the tag goes right after value.size() ciphertext bytes.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(kSealed), kSealed.size()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, bytes(value), static_cast<int>(value.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + value.size()) != 1) {
        return fail("secret store: sealing failed");
    }
    return record;
}

Result<std::string> unseal(const Key& key, std::string_view payload) {
    auto refused = [&] {
        return fail(
            "secret store: record cannot be opened with the key in {} (damaged, or sealed with "
            "another key)",
            key.path);
    };
    // Anything shorter than 28 bytes cannot hold a nonce and a tag. A 40-byte record leaves 33
    // bytes after the prefix, so 5 ciphertext bytes.
    if (payload.size() < kNonceSize + kTagSize) return refused();
    const auto nonce = bytes(payload);
    const std::string_view sealed =
        payload.substr(kNonceSize, payload.size() - kNonceSize - kTagSize);
    // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
    std::string tag(payload.substr(payload.size() - kTagSize));
    std::string value(sealed.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(kSealed), kSealed.size()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(value), &n, bytes(sealed),
                          static_cast<int>(sealed.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(value) + n, &fin) == 1;
    // A wrong key or a changed byte makes the final call fail, and the bytes already decrypted
    // into value are wiped before the error returns.
    if (!ok) {
        OPENSSL_cleanse(value.data(), value.size());
        return refused();
    }
    return value;
}

}  // namespace

// XDG_CONFIG_HOME=/x gives "/x/boxwarden/secret.key"; a value of "cfg" is skipped and HOME is
// used.
Result<std::string> KeyPath() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/boxwarden/secret.key";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/boxwarden/secret.key";
    }
    return fail(
        "secret store: no place for the key file (neither XDG_CONFIG_HOME nor HOME is set)");
}

Result<std::string> Protect(std::string_view value) {
    if (value.empty()) return fail("secret store: empty value");
    // The key is loaded on every call, and its destructor wipes the bytes on return.
    const Key key = TRY(loadOrCreateKey(TRY(KeyPath())));
    return seal(key, value);
}

Result<std::string> Unprotect(std::string_view record) {
    if (record.starts_with(kDpapi)) {
        return fail("secret store: value was protected with Windows DPAPI and cannot be read here");
    }
    // The payload is returned without any check, so "plain:" yields an empty value.
    if (record.starts_with(kPlain)) return std::string(record.substr(kPlain.size()));
    if (record.starts_with(kSealed)) {
        // loadKey and not loadOrCreateKey: a missing key is an error, because a freshly made key
        // could never open this record.
        const Key key = TRY(loadKey(TRY(KeyPath())));
        return unseal(key, record.substr(kSealed.size()));
    }
    return fail("secret store: unknown record format");
}

}  // namespace boxwarden::secret
