// Adoption of the predecessor's (OLK's) store: the first time a user's store
// is opened and none exists yet, a consistent copy of "olk.db" becomes the new
// store, with its stored definitions brought to the new names.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace boxwarden::store {

// $OLK_DATA_DIR when set and not empty, else $HOME/.olk; nothing without HOME.
std::optional<std::string> legacyDataDir();

// Copies "olk.db" of `oldDir` into `dir` as "boxwarden.db" when that does not
// exist yet. True when it did. Nothing half-made is ever left behind.
Result<bool> adoptLegacy(const std::string& dir, const std::optional<std::string>& oldDir);

// Rewrites the old image and apiVersion names in the stored definitions of
// the database at `path`.
Result<void> renameImages(const std::string& path);

// The rewrite of one definition text.
std::string renameDefinition(std::string spec);

}  // namespace boxwarden::store
