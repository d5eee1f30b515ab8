// The collector process (`_collect`): follows one running sandbox's audit
// sources into the store, keeps its status file, and prints a start line and
// an end line to its log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace boxwarden::collect {

using OpenStore = std::function<Result<std::unique_ptr<store::Store>>()>;

// Opens the store with `openStore` and a Docker engine, then collects until
// the sandbox's proxy container stops or goes (or `ctx` ends). The status
// file is written at the start, whenever the status turns bad or the stored
// count passes a hundred, and at the end. Returns what collecting returned.
Result<void> Run(const Context& ctx, const std::string& sandbox, const OpenStore& openStore);

}  // namespace boxwarden::collect
