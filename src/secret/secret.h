// Secret records: how a secret value (or a network drive password) is kept in
// the store. A record is a tag of lower-case letters, a colon and a payload.
// New records are "aesgcm:" + nonce + ciphertext + GCM tag, sealed with a
// random per-user key that lives outside the data directory, so that a copy of
// the store alone reveals nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::secret {

// The per-user key file: $XDG_CONFIG_HOME/boxwarden/secret.key, by default
// $HOME/.config/boxwarden/secret.key. Fails when neither is known.
Result<std::string> KeyPath();

// The record for `value`; creates the key on first use. An empty value fails
// with "secret store: empty value".
Result<std::string> Protect(std::string_view value);

// The value of a record. Never returns an empty value on failure: a record
// that does not authenticate, or a missing key, is an error naming the key file.
Result<std::string> Unprotect(std::string_view record);

}  // namespace boxwarden::secret
