/*
 * Builds the Docker create requests for a sandbox's proxy and agent containers from its
 * definition, with no calls to the daemon. proxySpec runs the mounted program as the proxy, with
 * one --allow per host and port of the network grants, on the sandbox network under its alias.
 * agentSpec points the agent at that proxy through environment variables and mounts the home
 * volume and the filesystem grants. When any grant is audited, agentSpec instead wraps the agent's
 * command in the program's fsagent, running as root with FUSE and extra capabilities. Both
 * containers carry the same two labels from runLabels.
 */
#include "engine/specs.h"

#include <fmt/format.h>

#include "engine/engine.h"
#include "fsaudit/grant.h"

namespace boxwarden::engine {

namespace {

// Keyed by the sandbox's name and the run ID; both specs use these two labels.
Labels runLabels(const config::Sandbox& sb, std::string_view runID) {
    return {{std::string(kSandboxLabel), sb.Metadata.Name},
            {std::string(kRunLabel), std::string(runID)}};
}

// The host's Linux build, read-only at kProgramPath. The proxy always gets it; the agent gets it
// only when supervised.
Mount programMount(const std::string& programPath) {
    return {.type = "bind",
            .source = programPath,
            .target = std::string(kProgramPath),
            .readOnly = true};
}

const std::vector<std::string> kNoNewPrivileges = {"no-new-privileges:true"};

// What the supervisor needs beyond nothing: mounting FUSE, becoming the
// agent's user, reaching into the staging folders whatever their owners,
// handing new files to the agent, and signalling the agent, which runs as
// another user, when the container is asked to stop.
const std::vector<std::string> kSupervisorCapabilities = {
    "SYS_ADMIN", "SETUID", "SETGID", "DAC_OVERRIDE", "CHOWN", "FOWNER", "KILL",
};

}  // namespace

std::string homeVolume(std::string_view name) {
    return "boxwarden-home-" + std::string(name);
}

// A grant with host H and ports 443 then 80 yields "H:443", "H:80". A grant with no ports adds
// nothing.
std::vector<std::string> allowRules(const config::Sandbox& sb) {
    std::vector<std::string> rules;
    for (const config::NetGrant& grant : sb.Spec.Network.Grants) {
        for (const std::int64_t port : grant.Ports) {
            rules.push_back(fmt::format("{}:{}", grant.Host, port));
        }
    }
    return rules;
}

// Any value but exactly "off" counts as audited, including an empty one.
bool audited(const config::FSGrant& grant) {
    return grant.Log != "off";
}

// Stops at the first audited grant; a sandbox with no grants is never supervised.
bool supervised(const config::Sandbox& sb) {
    for (const config::FSGrant& grant : sb.Spec.Filesystem.Grants) {
        if (audited(grant)) return true;
    }
    return false;
}

ProxySpec proxySpec(const config::Sandbox& sb, std::string_view runID,
                    const std::string& programPath) {
    const std::string& name = sb.Metadata.Name;
    ProxySpec spec;
    ContainerConfig& c = spec.config;
    c.image = std::string(kProxyImage);
    c.cmd = {std::string(kProgramPath),
             "proxy",
             "--listen",
             fmt::format(":{}", kProxyPort),
             "--sandbox",
             name,
             "--run",
             std::string(runID)};
    // Each rule becomes the pair "--allow", "H:PORT". The rules come from a temporary vector, so
    // moving them out is harmless.
    for (std::string& rule : allowRules(sb)) {
        c.cmd.push_back("--allow");
        c.cmd.push_back(std::move(rule));
    }
    // With kSandboxUser at 1000 this is "1000:1000".
    c.user = fmt::format("{}:{}", kSandboxUser, kSandboxUser);
    c.labels = runLabels(sb, runID);

    HostConfig& h = spec.host;
    h.mounts = {programMount(programPath)};
    h.restartPolicy = "unless-stopped";
    h.capDrop = {"ALL"};
    h.readonlyRootfs = true;
    h.securityOpt = kNoNewPrivileges;

    // Attaches the proxy to the sandbox network under kProxyAlias, the name the agent's proxy URL
    // uses.
    spec.networking.endpointsConfig[netName(name)].aliases = {std::string(kProxyAlias)};
    return spec;
}

AgentSpec agentSpec(const config::Sandbox& sb, std::string_view runID,
                    const std::vector<std::string>& secretEnv, const std::string& programPath,
                    const ShareMap& shares, const std::string& eventFile) {
    const std::string& name = sb.Metadata.Name;
    const config::Agent& agent = sb.Spec.Agent;
    const bool super = supervised(sb);
    AgentSpec spec;
    ContainerConfig& c = spec.config;
    HostConfig& h = spec.host;

    const std::string proxyURL = fmt::format("http://{}:{}", kProxyAlias, kProxyPort);
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        c.env.push_back(fmt::format("{}={}", variable, proxyURL));
    }
    // Keeps loopback traffic off the proxy, in both the upper- and lower-case spellings that
    // clients read.
    c.env.push_back("NO_PROXY=localhost,127.0.0.1");
    c.env.push_back("no_proxy=localhost,127.0.0.1");
    // The definition's variables follow the proxy ones, and the secrets come last.
    for (const auto& [variable, value] : agent.Env.Set) c.env.push_back(variable + "=" + value);
    c.env.insert(c.env.end(), secretEnv.begin(), secretEnv.end());

    h.mounts.push_back({.type = "volume",
                        .source = homeVolume(name),
                        .target = std::string(kHomePath),
                        .readOnly = false});
    std::vector<std::string> grantArgs;
    const auto& grants = sb.Spec.Filesystem.Grants;
    // The index i keys both the share map and the staging folder; an audited grant at index 2 is
    // mounted at /run/boxwarden/g2.
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const config::FSGrant& grant = grants[i];
        Mount mount{.type = "bind",
                    .source = grant.HostPath,
                    .target = grant.MountPath,
                    .readOnly = grant.Mode == "ro"};
        // A share keeps the grant's target and read-only flag but takes the share volume as its
        // source.
        if (auto share = shares.find(i); share != shares.end()) {
            mount.type = "volume";
            mount.source = share->second.volume;
        }
        // An audited grant is mounted at its staging folder, not at MountPath. The fsagent learns
        // the real MountPath, mode and log mode from the matching --grant argument.
        if (audited(grant)) {
            mount.target = fmt::format("{}/g{}", kStagingRoot, i);
            grantArgs.push_back(fsaudit::Grant{.Staging = mount.target,
                                               .Mount = grant.MountPath,
                                               .Mode = grant.Mode,
                                               .LogMode = grant.Log}
                                    .format());
        }
        h.mounts.push_back(std::move(mount));
    }

    c.image = sb.Spec.Image;
    c.hostname = name;
    c.tty = true;
    c.openStdin = true;
    c.labels = runLabels(sb, runID);
    // Supervised, the container starts the fsagent as root, and the fsagent is told the agent's
    // uid, gid and workdir. Everything after "--" is the agent's own command.
    if (super) {
        h.mounts.push_back(programMount(programPath));
        h.mounts.push_back({.type = "bind",
                            .source = eventFile,
                            .target = std::string(kEventsPath),
                            .readOnly = false});
        const std::string user = std::to_string(kSandboxUser);
        c.cmd = {std::string(kProgramPath),
                 "fsagent",
                 "--sandbox",
                 name,
                 "--run",
                 std::string(runID),
                 "--events",
                 std::string(kEventsPath),
                 "--uid",
                 user,
                 "--gid",
                 user,
                 "--workdir",
                 agent.Workdir};
        for (std::string& grant : grantArgs) {
            c.cmd.push_back("--grant");
            c.cmd.push_back(std::move(grant));
        }
        c.cmd.push_back("--");
        c.cmd.insert(c.cmd.end(), agent.Command.begin(), agent.Command.end());
        c.workingDir = "/";
        c.user = "0:0";
        h.capAdd = kSupervisorCapabilities;
        h.devices = {{.pathOnHost = "/dev/fuse",
                      .pathInContainer = "/dev/fuse",
                      .cgroupPermissions = "rwm"}};
    } else {
        // Unsupervised, no user is set, so the image's default user runs the command directly.
        c.cmd = agent.Command;
        c.workingDir = agent.Workdir;
    }

    h.networkMode = netName(name);
    h.init = true;
    h.capDrop = {"ALL"};
    h.securityOpt = kNoNewPrivileges;
    // The agent's only way out is the proxy. Docker's embedded resolver
    // would forward every name it does not know to the host's resolvers,
    // from the host when those are on its loopback, so names alone could
    // carry data out. Pointed at the container's own loopback, where
    // nothing answers, it still resolves "proxy" and sends nothing on.
    h.dns = {"127.0.0.1"};
    // Validated with the definition; a conversion cannot fail here.
    h.nanoCPUs = sb.Spec.Limits.CPUNano().value_or(0);
    // A limit of 0 means no limit to Docker.
    h.memory = sb.Spec.Limits.MemoryBytes().value_or(0);
    return spec;
}

}  // namespace boxwarden::engine
