// The internal `proxy` command: the egress proxy inside a sandbox's proxy
// container.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdProxy(Args args);

}  // namespace boxwarden::cli
