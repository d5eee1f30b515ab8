// The per-user key that seals secret records: 32 random bytes in a 0600 file
// of a 0700 folder under the user's configuration folder.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <string>

#include "base/error.h"

namespace boxwarden::secret {

struct Key {
    std::array<unsigned char, 32> bytes{};
    std::string path;  // where it lives, for messages
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The key at `path`; fails (naming the file) when it is missing or damaged,
// and when it is not a regular file of this user closed to everyone else (a
// link, a pipe, another user's file, a mode that lets others read or write).
Result<Key> loadKey(const std::string& path);

// The key at `path`, made first when there is none. Two processes that make
// it at once end up with the same key: the file appears whole or not at all,
// and never replaces one that exists.
Result<Key> loadOrCreateKey(const std::string& path);

}  // namespace boxwarden::secret
