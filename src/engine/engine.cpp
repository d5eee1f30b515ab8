/*
 * Derives the sandbox's container and network names from fixed prefixes, owns the Docker client
 * and closes it when the engine ends. It also reports a sandbox as running or stopped from an
 * inspection of its agent container.
 */
#include "engine/engine.h"

#include "engine/client.h"

namespace boxwarden::engine {

// For example, "dev" gives "boxwarden-dev", "boxwarden-proxy-dev" and "boxwarden-net-dev".
std::string agentName(std::string_view name) {
    return "boxwarden-" + std::string(name);
}
std::string proxyName(std::string_view name) {
    return "boxwarden-proxy-" + std::string(name);
}
std::string netName(std::string_view name) {
    return "boxwarden-net-" + std::string(name);
}

Engine::Engine(std::unique_ptr<dockerAPI> docker) : docker_(std::move(docker)) {}

Engine::~Engine() {
    Close();
}

// Checks for a client first, so an engine without one can still be destroyed.
void Engine::Close() {
    if (docker_) docker_->Close();
}

Result<void> Engine::Ping(const Context& ctx) {
    return docker_->Ping(ctx);
}

Result<std::string> Engine::Status(const Context& ctx, const std::string& name) {
    auto info = docker_->ContainerInspect(ctx, agentName(name));
    if (!info) {
        // An agent container that does not exist counts as stopped; any other inspection error is
        // passed on. An answer without a state also reads as stopped.
        if (is(info.error(), ErrNotFound)) return "stopped";
        return Unexpected(std::move(info).error());
    }
    return std::string(info->state && info->state->running ? "running" : "stopped");
}

// Reads the client configuration from the environment and builds the client; either failure is
// prefixed "docker client: ".
Result<std::unique_ptr<Engine>> New() {
    auto config = configFromEnv();
    if (!config) return fail("docker client: {}", config.error());
    auto client = NewClient(*config);
    if (!client) return fail("docker client: {}", client.error());
    return std::make_unique<Engine>(std::move(*client));
}

}  // namespace boxwarden::engine
