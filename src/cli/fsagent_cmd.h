// `boxwarden fsagent`: the supervisor inside the agent container. It mounts
// the audited grants, runs the agent under its own user and forwards
// termination requests to it.
#pragma once

#include "base/error.h"
#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdFsagent(Args args);

}  // namespace boxwarden::cli
