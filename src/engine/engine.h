// The engine: the part of the program that turns a stored sandbox definition
// into Docker objects and back. It owns its Docker client and nothing else.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/collector.h"
#include "audit/event.h"
#include "base/context.h"
#include "base/data_dir.h"
#include "base/error.h"
#include "config/config.h"
#include "engine/docker.h"
#include "engine/images.h"
#include "engine/shares.h"
#include "netshare/share.h"

namespace boxwarden::engine {

// Docker object names of the sandbox called `name`.
std::string agentName(std::string_view name);  // "boxwarden-" + name
std::string proxyName(std::string_view name);  // "boxwarden-proxy-" + name
std::string netName(std::string_view name);    // "boxwarden-net-" + name

// A network drive's login, as the engine reads it.
struct DriveLogin {
    std::string User;  // "user" or "domain\\user"
    std::string Password;
};

// The engine's hooks into what it does not own. A lookup that finds nothing
// answers nullopt; an error is a failure to look.
using SecretLookup = std::function<Result<std::optional<std::string>>(std::string_view sandbox,
                                                                      std::string_view secret)>;
using LoginLookup = std::function<Result<std::optional<DriveLogin>>(std::string_view server)>;
using ShareLookup =
    std::function<Result<std::optional<netshare::Share>>(std::string_view hostPath)>;
using AddressLookup = std::function<Result<std::string>(std::string_view server)>;

class Engine {
  public:
    explicit Engine(std::unique_ptr<dockerAPI> docker);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Closes the Docker client. Safe to call more than once.
    void Close();

    // The daemon answers.
    Result<void> Ping(const Context& ctx);

    // Lifecycle (lifecycle.cpp) ------------------------------------------------

    // Brings the sandbox up from its definition: clears what an earlier run
    // left (draining its audit trail first), creates the internal network,
    // the proxy (running) and the agent (created), starts the collector,
    // and then either starts the agent and returns (`detach`) or attaches
    // the terminal to it and stops the sandbox when it ends. A failure after
    // the first object of the run was made tears the run down again.
    Result<void> Up(const Context& ctx, const config::Sandbox& sb, bool detach);

    // Stops the agent (5 s grace) and tears the rest down; the agent's
    // container and its home volume stay. A sandbox Docker does not know
    // stops without error.
    Result<void> Down(const Context& ctx, const std::string& name);

    // "running" when the sandbox's agent container runs, else "stopped" (also
    // when the container does not exist); any other inspection failure is an error.
    Result<std::string> Status(const Context& ctx, const std::string& name);

    dockerAPI& docker() { return *docker_; }

    // Hooks ------------------------------------------------------------------

    // Where progress messages go; absent: standard output.
    std::FILE* Out = nullptr;
    // Secret values; absent: a sandbox that declares secrets cannot start.
    SecretLookup Secrets;
    // Network drive logins; absent: drives are connected as guest.
    LoginLookup NetworkLogin;
    // Recognises network drive paths; absent: netshare's own recognition.
    ShareLookup ShareOf;
    // Resolves a drive's server; absent: netshare's own lookup.
    AddressLookup ShareAddress;

    // The repository of the agent image family, "boxwarden" (so
    // "boxwarden/agent-base:latest"). Tests give it one of their own, so
    // that their builds never share a tag with builds running beside them.
    std::string agentRepository{kAgentRepository};

    // A progress message to Out, written whole and flushed.
    template <class... Args>
    void printf(fmt::format_string<Args...> format, Args&&... args) {
        write(fmt::format(format, std::forward<Args>(args)...));
    }

    // Images (images.cpp) ---------------------------------------------------

    // Whether a local image matches `reference`.
    Result<bool> imageExists(const Context& ctx, const std::string& reference);

    // Makes the image present, pulling it when it is missing (printing
    // "pulling REF ..."). A pull that cannot begin fails with "pull REF: ...";
    // one that the daemon reports failed inside its progress stream fails
    // with "pull REF: <the daemon's message>".
    Result<void> ensureImage(const Context& ctx, const std::string& reference);

    // ensureBuiltImage with its hash dropped.
    Result<void> ensureAgentImage(const Context& ctx, const std::string& reference);

    // An image of the agent family is built (after its base) whenever its
    // build folder's source hash differs from the image's "boxwarden.source"
    // label; the hash is returned. An ordinary image must be present and
    // gives an empty hash. Never pulls.
    Result<std::string> ensureBuiltImage(const Context& ctx, const std::string& reference);

    // The image's "boxwarden.source" label; empty when the inspection fails,
    // the image has no configuration or the label is missing.
    std::string imageSource(const Context& ctx, const std::string& reference);

    // Audit collection (collection.cpp) -----------------------------------------
    // The proxy's log and the event file of a sandbox go into the store: live,
    // by the collector process (Collect), and once more before any tear-down
    // removes them (Drain).

    // Where drained audit events are stored (the store; not owned). Absent:
    // Drain refuses with ErrNoAuditStore.
    audit::Sink* Audit = nullptr;

    // Starts the collector process of a sandbox; absent: spawnCollector.
    std::function<Result<void>(const std::string& name)> StartCollector;

    // The data directory, below which the event files and the collector's
    // files live.
    std::string dataDir = DataDir();

    // Follows the sandbox's two audit sources with `collector` until the
    // proxy's log ends for good (its container stopped or removed; a restart
    // by Docker's policy is followed across), then makes a last pass over the
    // event file. Failures are joined, the proxy's first; attaching to the
    // log fails with "attach to the proxy's log: ...".
    Result<void> Collect(const Context& ctx, const std::string& name, audit::Collector& collector);

    // Reads the proxy's whole log (a missing container has none) and then the
    // event file once, from their beginning, into Audit. Failures are joined,
    // the proxy's first ("read the proxy's log: ..." when the log cannot be
    // had at all).
    Result<void> Drain(const Context& ctx, const std::string& name);

    // Empties the sandbox's event file, creating it (0600) and its folder
    // (0700) when missing, and returns its path.
    Result<std::string> resetEventFile(const std::string& name);

    // Container specifications (containers.cpp) -----------------------------

    // NAME=VALUE for each declared secret, in the order of the definition;
    // fails when one has no stored value (with how to set it).
    Result<std::vector<std::string>> secretEnv(const config::Sandbox& sb);

    // Creates the proxy container, connects it to "bridge", starts it and
    // waits (3 s at most) until Docker reports it running.
    Result<void> startProxy(const Context& ctx, const config::Sandbox& sb,
                            const std::string& runID);

    // Creates (does not start) the agent container; stages the Linux build
    // and empties the event file first when it runs the supervisor.
    Result<void> createAgent(const Context& ctx, const config::Sandbox& sb,
                             const std::string& runID, const std::vector<std::string>& secretEnv,
                             const ShareMap& shares);

    // Network drives (shares.cpp) --------------------------------------------

    // The share volume of every grant on a network drive, by grant index;
    // prepared before Docker is contacted, created by createShares.
    Result<ShareMap> networkShares(const config::Sandbox& sb);
    Result<void> createShares(const Context& ctx, const std::string& name, const ShareMap& shares);
    // Removes the sandbox's share volumes, found by their labels.
    Result<void> removeShares(const Context& ctx, const std::string& name);

    // A predecessor's home volume (home.cpp) ---------------------------------

    // Copies the predecessor's home volume into the sandbox's home volume
    // when the latter does not exist yet.
    Result<void> adoptLegacyHome(const Context& ctx, const std::string& name);

  private:
    void write(std::string_view text);

    Result<void> createAll(const Context& ctx, const config::Sandbox& sb, const std::string& runID,
                           const std::vector<std::string>& secretEnv, const ShareMap& shares);
    // Drains the sandbox's audit trail, then removes its proxy, its network
    // and, with `agent`, its agent container and share volumes. A drain that
    // fails removes nothing.
    Result<void> teardown(const Context& ctx, const std::string& name, bool agent);
    Result<void> drainWithTimeout(const Context& ctx, const std::string& name);
    Result<void> startCollector(const std::string& name);

    std::unique_ptr<dockerAPI> docker_;
};

// An engine whose Docker client is configured from Docker's environment
// variables (DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH,
// DOCKER_TLS_VERIFY). The daemon is not contacted here: the API version is
// negotiated at the first request, so New succeeds while Docker is down.
// Failure: "docker client: %w".
Result<std::unique_ptr<Engine>> New();

}  // namespace boxwarden::engine
