// Grants on network drives. Until drives are recognised, every grant is a
// local folder: there is nothing to prepare, create, remove or explain.
#include "engine/shares.h"

#include "engine/engine.h"

namespace boxwarden::engine {

Result<ShareMap> Engine::networkShares(const config::Sandbox&) {
    return ShareMap{};
}

Result<void> Engine::createShares(const Context&, const std::string&, const ShareMap&) {
    return {};
}

Result<void> Engine::removeShares(const Context&, const std::string&) {
    return {};
}

Error explainShareError(Error err, const ShareMap&) {
    return err;
}

}  // namespace boxwarden::engine
