// Opening the store for a command, so that the note about an adoption of the
// predecessor's data is printed in one place.
#pragma once

#include <cstdio>
#include <memory>

#include "base/error.h"
#include "store/store.h"

namespace boxwarden::cli {

// Store::Open(), plus the adoption note on `err` when this open adopted the
// predecessor's store. The caller owns and closes the store.
Result<std::unique_ptr<store::Store>> openStore(std::FILE* err = stderr);

}  // namespace boxwarden::cli
