// `boxwarden secret set|unset|list`: the values of the environment variables
// that a definition declares as secrets. Values are never shown.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdSecret(Args args);

}  // namespace boxwarden::cli
