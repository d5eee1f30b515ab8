/*
 * Opens the store and, only when this open adopted earlier data, prints a flushed note on `err`
 * before any other output.
 */
#include "cli/open_store.h"

#include <fmt/format.h>

namespace boxwarden::cli {

Result<std::unique_ptr<store::Store>> openStore(std::FILE* err) {
    auto s = store::Store::Open();
    if (s && !(*s)->Adopted().empty()) {
        fmt::print(err, "note: sandboxes, keys and logs of OLK were copied from {}\n",
                   (*s)->Adopted());
        std::fflush(err);
    }
    return s;
}

}  // namespace boxwarden::cli
