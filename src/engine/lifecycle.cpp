// A sandbox's life in Docker: brought up from its definition, stopped, and
// torn down after its audit trail has been drained into the store.
#include <fmt/format.h>

#include <chrono>

#include "audit/event.h"
#include "base/text.h"
#include "engine/collection.h"
#include "engine/docker_program.h"
#include "engine/engine.h"
#include "engine/settled.h"
#include "engine/specs.h"

namespace boxwarden::engine {

namespace {

using namespace std::chrono_literals;

// Given to ContainerStop in Down: the agent gets this long to exit before Docker kills it.
constexpr auto kAgentStopGrace = 5s;
// Bounds each drain, so a tear-down blocked on an audit source fails after 30 s instead of
// hanging.
constexpr auto kDrainLimit = 30s;

// `first` and, when the clean-up after it failed too, that failure below it.
Unexpected withCleanup(Error first, const Result<void>& cleanup) {
    // A successful clean-up leaves the original error as it is; a failed one is joined after it.
    if (cleanup) return Unexpected(std::move(first));
    return Unexpected(*join({std::move(first), cleanup.error()}));
}

}  // namespace

// The checks that need no daemon come first: host, secret values, network shares and the audit
// store. A bad definition therefore fails before Docker is contacted or anything is pulled.
Result<void> Engine::Up(const Context& ctx, const config::Sandbox& sb, bool detach) {
    const std::string& name = sb.Metadata.Name;
    TRY(sb.CheckHost());
    const std::vector<std::string> env = TRY(secretEnv(sb));
    const ShareMap shares = TRY(networkShares(sb));
    if (Audit == nullptr) return fail(ErrNoAuditStore);
    if (auto pinged = Ping(ctx); !pinged) {
        return fail("docker daemon unreachable (is Docker Desktop running?): {}", pinged.error());
    }
    TRY(ensureImage(ctx, std::string(kProxyImage)));
    TRY(ensureAgentImage(ctx, sb.Spec.Image));
    // Leftovers of an earlier run, agent container included, go before objects with the same names
    // are made; a failed drain removes nothing and stops Up here.
    if (auto cleared = teardown(ctx, name, true); !cleared) {
        return fail("clearing the previous run: {}", cleared.error());
    }
    // Runs after the old objects are gone and before the agent is created; its copying container
    // uses the proxy image ensured above.
    TRY(adoptLegacyHome(ctx, name));
    // This ID labels every object created below, so that the objects of one run can be told apart.
    const std::string runID = audit::NewRunID();

    // From here on this run has objects in Docker: a failure, an interrupt
    // included, takes them down again, and nothing interrupts that.
    const Context cleanup = withoutCancel(ctx);
    if (auto made = createAll(ctx, sb, runID, env, shares); !made) {
        return withCleanup(made.error(), teardown(cleanup, name, true));
    }
    // The collector starts only once the proxy exists; a failure tears down all that createAll
    // made.
    if (auto started = startCollector(name); !started) {
        return withCleanup(errorf("log collector: {}", started.error()),
                           teardown(cleanup, name, true));
    }

    std::string summary = fmt::format("sandbox {} is up (run {})\n", quote(name), runID);
    for (const config::FSGrant& grant : sb.Spec.Filesystem.Grants) {
        summary += fmt::format("  mount   {} -> {} ({}, log {})\n", grant.HostPath, grant.MountPath,
                               grant.Mode, grant.Log);
    }
    summary += fmt::format("  network default-deny; allowed via proxy: {}\n",
                           fmt::join(allowRules(sb), " "));
    write(summary);

    const std::string agent = agentName(name);
    if (detach) {
        auto started =
            settled(ctx, [&](const Context& c) { return docker_->ContainerStart(c, agent); });
        // A detached start that fails tears everything down, agent included, so no half-started
        // sandbox stays behind.
        if (!started) {
            return withCleanup(
                errorf("start agent: {}", explainShareError(started.error(), shares)),
                teardown(cleanup, name, true));
        }
        printf("detached; agent running in container {} (stop it with: boxwarden stop {})\n", agent,
               name);
        return {};
    }

    printf("attaching to agent (its exit tears the sandbox down)...\n\n");
    // Whatever the attach returns, Down follows with the uncancellable context; a failed Down is
    // returned in place of the attach result.
    auto attached = attachAgent(ctx, agent);
    printf("\nagent exited; tearing down sandbox {}\n", quote(name));
    TRY(Down(cleanup, name));
    // The agent's own exit status is its business; a docker program that
    // could not run at all, or an interrupt, is ours.
    if (!attached && !is(attached.error(), ErrExitStatus)) return fail(attached.error());
    return {};
}

Result<void> Engine::createAll(const Context& ctx, const config::Sandbox& sb,
                               const std::string& runID, const std::vector<std::string>& secretEnv,
                               const ShareMap& shares) {
    const std::string& name = sb.Metadata.Name;
    // internal: containers on this network have no route out; only the proxy, which is also
    // connected to "bridge", reaches beyond it.
    NetworkCreateOptions network{
        .driver = "bridge",
        .internal = true,
        .labels = {{std::string(kSandboxLabel), name}, {std::string(kRunLabel), runID}}};
    auto created = settled(
        ctx, [&](const Context& c) { return docker_->NetworkCreate(c, netName(name), network); });
    if (!created) return fail("create internal network: {}", created.error());
    // The proxy is created and running before the agent is created, and the network must exist
    // before either.
    TRY(startProxy(ctx, sb, runID));
    TRY(createAgent(ctx, sb, runID, secretEnv, shares));
    return {};
}

Result<void> Engine::Down(const Context& ctx, const std::string& name) {
    // Given the caller's ctx, an interrupt during the stop returns before any removal.
    auto stopped = docker_->ContainerStop(ctx, agentName(name), kAgentStopGrace);
    if (!stopped) return fail("stop agent: {}", stopped.error());
    if (auto torn = teardown(ctx, name, false); !torn) {
        return fail("the agent is stopped, but {}", torn.error());
    }
    printf("sandbox {} stopped\n", quote(name));
    return {};
}

Result<void> Engine::teardown(const Context& ctx, const std::string& name, bool agent) {
    // The drain comes before every removal, so the proxy's log and the event file are not removed
    // while they are still unsaved.
    if (auto drained = drainWithTimeout(ctx, name); !drained) {
        return fail(
            "its audit trail could not be saved yet (it is kept and saved at the next attempt): {}",
            drained.error());
    }
    // Once drained, the removals run to their end: an interrupt halfway
    // would leave a sandbox neither up nor gone.
    const Context c = withoutCancel(ctx);
    std::vector<Error> errors;
    auto removeContainer = [&](const std::string& container) {
        auto removed = docker_->ContainerRemove(c, container, true);
        if (!removed)
            errors.push_back(errorf("remove container {}: {}", container, removed.error()));
        return removed.has_value();
    };
    // Share volumes go only once the agent container is gone, because Docker refuses to remove a
    // volume that a container still uses.
    if (agent && removeContainer(agentName(name))) {
        if (auto removed = removeShares(c, name); !removed) errors.push_back(removed.error());
    }
    // The proxy and the network are removed even when an earlier removal failed; every failure is
    // collected and joined at the end.
    removeContainer(proxyName(name));
    const std::string network = netName(name);
    // Removed after the proxy, since Docker refuses to remove a network that still has containers
    // attached.
    if (auto removed = docker_->NetworkRemove(c, network); !removed) {
        errors.push_back(errorf("remove network {}: {}", network, removed.error()));
    }
    if (auto err = join(std::move(errors))) return fail(std::move(*err));
    return {};
}

Result<void> Engine::drainWithTimeout(const Context& ctx, const std::string& name) {
    // The timeout only narrows ctx, so an earlier cancellation still applies; cancel releases the
    // timer as soon as Drain returns.
    auto [limited, cancel] = withTimeout(ctx, kDrainLimit);
    auto drained = Drain(limited, name);
    cancel();
    return drained;
}

Result<void> Engine::startCollector(const std::string& name) {
    // The hook replaces spawnCollector entirely when it is set.
    if (StartCollector) return StartCollector(name);
    return spawnCollector(name);
}

}  // namespace boxwarden::engine
