// What the engine asks Docker to create for a sandbox's two containers, as
// pure functions of the definition and the values resolved for this run:
// names, images, commands, users, environment, mounts, capabilities,
// devices, limits. The calls that create them are the engine's (engine.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "engine/docker.h"
#include "engine/shares.h"

namespace boxwarden::engine {

// The proxy's port inside the sandbox: it listens on ":3128" and the agent
// reaches it as http://proxy:3128.
inline constexpr int kProxyPort = 3128;
// The proxy container's alias on the internal network.
inline constexpr std::string_view kProxyAlias = "proxy";
// The proxy container's image (pulled when missing).
inline constexpr std::string_view kProxyImage = "alpine:3.22";
// Where the program's Linux build is mounted in both containers.
inline constexpr std::string_view kProgramPath = "/usr/local/bin/boxwarden";
// Root of the audited grants' staging folders in the agent container.
inline constexpr std::string_view kStagingRoot = "/run/boxwarden";
// The event file in the agent container.
inline constexpr std::string_view kEventsPath = "/run/boxwarden/events.jsonl";
// Where the home volume is mounted in the agent container.
inline constexpr std::string_view kHomePath = "/home/node";
// The uid and gid of the proxy's process and of the supervised agent.
inline constexpr int kSandboxUser = 1000;

// Labels on the network and both containers.
inline constexpr std::string_view kSandboxLabel = "boxwarden.sandbox";
inline constexpr std::string_view kRunLabel = "boxwarden.run";

// "boxwarden-home-" + name: the agent's home, kept from run to run.
std::string homeVolume(std::string_view name);

// "HOST:PORT" for each port of each network grant, in the definition's order.
std::vector<std::string> allowRules(const config::Sandbox& sb);

// A grant is audited unless its log is "off"; the agent runs under the
// supervisor when at least one grant is.
bool audited(const config::FSGrant& grant);
bool supervised(const config::Sandbox& sb);

struct ProxySpec {
    ContainerConfig config;
    HostConfig host;
    NetworkingConfig networking;
};

// The proxy container of the run `runID`, running the Linux build at
// `programPath` on the host.
ProxySpec proxySpec(const config::Sandbox& sb, std::string_view runID,
                    const std::string& programPath);

struct AgentSpec {
    ContainerConfig config;
    HostConfig host;
};

// The agent container of the run `runID`. `programPath` and `eventFile` are
// the host paths of the Linux build and the event file, empty when the
// agent is not supervised; `shares` puts a share volume in place of a
// grant's bind mount.
AgentSpec agentSpec(const config::Sandbox& sb, std::string_view runID,
                    const std::vector<std::string>& secretEnv, const std::string& programPath,
                    const ShareMap& shares, const std::string& eventFile);

}  // namespace boxwarden::engine
