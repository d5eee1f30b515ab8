// `boxwarden login set|unset|list`: the user and password of a network drive's
// server. Passwords are never shown.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdLogin(Args args);

}  // namespace boxwarden::cli
