// The agent's home volume and a predecessor's: until predecessor volumes are
// looked for, a sandbox starts with the home volume it has (Docker creates
// it on first use).
#include "engine/engine.h"

namespace boxwarden::engine {

Result<void> Engine::adoptLegacyHome(const Context&, const std::string&) {
    return {};
}

}  // namespace boxwarden::engine
