// Creating the sandbox's two containers from their specifications: the
// secret environment, the proxy (created, connected, started and awaited)
// and the agent (created only).
#include <chrono>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/linux_binary.h"
#include "engine/settled.h"
#include "engine/specs.h"

namespace boxwarden::engine {

namespace {

using namespace std::chrono_literals;

// After the proxy has started, its state is inspected every kProxyPoll until kProxyStartLimit
// passes: 3 s at 150 ms is about 20 inspections at most.
constexpr auto kProxyStartLimit = 3s;
constexpr auto kProxyPoll = 150ms;

}  // namespace

// Builds "NAME=value" entries in the order the secrets are listed. It stops at the first secret
// that has no store, fails to look up, or is unset. With no secrets listed it returns an empty
// list, even without a store.
Result<std::vector<std::string>> Engine::secretEnv(const config::Sandbox& sb) {
    const std::string& name = sb.Metadata.Name;
    std::vector<std::string> env;
    for (const std::string& secret : sb.Spec.Agent.Env.Secrets) {
        if (!Secrets) return fail("secret {}: no secret store available", secret);
        auto value = Secrets(name, secret);
        if (!value) return fail("secret {}: {}", secret, value.error());
        // A lookup that succeeds but holds no value means the key was never entered, so the
        // message tells the user the two ways to set it.
        if (!*value) {
            return fail(
                "the API key {} of sandbox {} is not set: enter it in the application (Edit, page "
                "Agent) or run `boxwarden secret set {} {}`",
                secret, quote(name), name, secret);
        }
        env.push_back(secret + "=" + **value);
    }
    return env;
}

// Creates, connects to "bridge" and starts the proxy, each through settled and in that order,
// since connecting and starting need the created container. Each step's failure is prefixed with
// its name, and the call then waits for the container to run.
Result<void> Engine::startProxy(const Context& ctx, const config::Sandbox& sb,
                                const std::string& runID) {
    const std::string name = proxyName(sb.Metadata.Name);
    const std::string program = TRY(linuxBinary(dataDir));
    const ProxySpec spec = proxySpec(sb, runID, program);
    auto created = settled(ctx, [&](const Context& c) {
        return docker_->ContainerCreate(c, spec.config, spec.host, spec.networking, name);
    });
    if (!created) return fail("create proxy container: {}", created.error());
    auto connected =
        settled(ctx, [&](const Context& c) { return docker_->NetworkConnect(c, "bridge", name); });
    if (!connected) return fail("connect proxy to bridge: {}", connected.error());
    auto started = settled(ctx, [&](const Context& c) { return docker_->ContainerStart(c, name); });
    if (!started) return fail("start proxy: {}", started.error());

    // Failed inspections are not errors here; they are retried until the deadline. Only the
    // context ending cuts the wait short, and then with the context's error.
    const auto deadline = Context::Clock::now() + kProxyStartLimit;
    while (Context::Clock::now() < deadline) {
        auto info = docker_->ContainerInspect(ctx, name);
        if (info && info->state && info->state->running) return {};
        if (ctx.waitFor(kProxyPoll)) return fail(*ctx.err());
    }
    // Reached when 3 s pass without an inspection reporting the container as running; the message
    // names the container so its logs can be read.
    return fail("proxy container did not reach running state (docker logs {})", name);
}

// The agent is created but not started. Only a supervised sandbox gets the Linux binary and a
// freshly emptied event file; otherwise both stay empty when passed to agentSpec. Shares are
// created first, because creating the container may mount them. With no networking config, the
// host configuration's network mode places the container.
Result<void> Engine::createAgent(const Context& ctx, const config::Sandbox& sb,
                                 const std::string& runID,
                                 const std::vector<std::string>& secretEnv,
                                 const ShareMap& shares) {
    const std::string& name = sb.Metadata.Name;
    std::string program, eventFile;
    if (supervised(sb)) {
        program = TRY(linuxBinary(dataDir));
        eventFile = TRY(resetEventFile(name));
    }
    TRY(createShares(ctx, name, shares));
    const AgentSpec spec = agentSpec(sb, runID, secretEnv, program, shares, eventFile);
    auto created = settled(ctx, [&](const Context& c) {
        return docker_->ContainerCreate(c, spec.config, spec.host, std::nullopt, agentName(name));
    });
    // Creating may mount a drive already (to copy the image's files at its
    // mount path into it), and the daemon's refusal repeats its options.
    if (!created) {
        return fail("create agent container: {}", explainShareError(created.error(), shares));
    }
    return {};
}

}  // namespace boxwarden::engine
