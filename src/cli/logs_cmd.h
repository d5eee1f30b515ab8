// `boxwarden logs`: the stored audit log, network and file records merged in
// time order, optionally filtered and followed.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdLogs(const Context& ctx, Args args);

}  // namespace boxwarden::cli
