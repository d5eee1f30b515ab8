// The data directory: where the store, the audit event files and the
// collector's files live. Every process of the program (commands, the
// collector, the engine) finds it the same way, from the environment.
#pragma once

#include <string>

namespace boxwarden {

// $BOXWARDEN_DATA_DIR when set and not empty, else $HOME/.boxwarden, else
// ".boxwarden" (relative). Creates nothing.
std::string DataDir();

}  // namespace boxwarden
