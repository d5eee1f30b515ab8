// The store's schema, its versions and the upgrade from each older version.
#pragma once

#include "base/error.h"
#include "store/sqlite.h"

namespace boxwarden::store {

// Brings the database to the current schema version in one transaction, or
// leaves it exactly as it was. A newer schema is refused and left alone.
Result<void> migrate(Db& db);

}  // namespace boxwarden::store
