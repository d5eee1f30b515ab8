/*
 * Builds the store, engine, runner and service in dependency order, and the destructor releases
 * them in reverse. Service and runner go first, then the engine is closed and the store last. The
 * engine's hooks and its audit sink capture the store by reference, so the Opened object must
 * outlive every use of the engine.
 */
#include "cli/open_all.h"

#include "cli/open_store.h"

namespace boxwarden::cli {

Opened::~Opened() {
    service.reset();
    runner.reset();
    if (engine) engine->Close();
    if (store) store->Close();
}

Result<std::unique_ptr<Opened>> openAll() {
    auto all = std::make_unique<Opened>();
    all->store = TRY(openStore());
    auto made = engine::New();
    if (!made) {
        all->store->Close();
        return fail(made.error());
    }
    all->engine = std::move(*made);

    store::Store& store = *all->store;
    engine::Engine& engine = *all->engine;
    engine.Out = stdout;
    engine.Secrets = [&store](std::string_view sandbox, std::string_view secret) {
        return store.GetSecret(sandbox, secret);
    };
    engine.NetworkLogin =
        [&store](std::string_view server) -> Result<std::optional<engine::DriveLogin>> {
        const auto login = TRY(store.GetNetworkLogin(server));
        // A server with no stored login gives an empty optional, not an error.
        if (!login) return std::nullopt;
        return engine::DriveLogin{.User = login->User, .Password = login->Password};
    };
    engine.Audit = &store;

    all->runner = std::make_unique<EngineRunner>(engine);
    all->service = std::make_unique<sandboxes::Service>(store, all->runner.get());
    return all;
}

}  // namespace boxwarden::cli
