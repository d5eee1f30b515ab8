/*
 * Checks a parsed sandbox definition and normalizes it in place. Validate first upgrades older
 * spellings, then checks the top-level fields, and hands the agent, filesystem and network parts
 * to their own validators before the limits and onViolation. Each check returns at the first
 * failure with a message naming the field. Defaults, cleaned paths and the cleared allow list are
 * written into the object as the checks go, so they remain even when a later check fails.
 */
#include <algorithm>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "base/trim.h"
#include "config/abbreviate.h"
#include "config/config.h"
#include "config/patterns.h"

namespace boxwarden::config {
namespace {

constexpr std::string_view kAPIVersion = "boxwarden/v1";
constexpr std::string_view kOldAPIVersion = "olk/v1";
constexpr std::string_view kKind = "Sandbox";
constexpr std::string_view kOldClaudeImage = "boxwarden/agent-base:latest";
constexpr std::string_view kClaudeImage = "boxwarden/agent-claude-code:latest";
// Counted in bytes; since isSandboxName admits only a-z, 0-9 and '-', bytes and characters agree.
constexpr std::size_t kMaxNameBytes = 50;

// "Blank" means what a user would call it: nothing but Unicode white space.
bool isBlank(std::string_view s) {
    return trimSpace(s).empty();
}

// The sandbox sets the proxy variables itself: its traffic goes through the proxy.
bool isReservedVariable(std::string_view name) {
    // Matched exactly and case-sensitively against the six spellings below.
    for (std::string_view r :
         {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
        if (name == r) return true;
    }
    return false;
}

void upgradeOlderSpellings(Sandbox& s) {
    // Runs before the version check in Validate, so the older apiVersion passes and is stored in
    // the current form.
    if (s.APIVersion == kOldAPIVersion) s.APIVersion = kAPIVersion;
    const auto& command = s.Spec.Agent.Command;
    // The image is renamed only when the command's first word is "claude"; other commands keep the
    // old image name.
    if (s.Spec.Image == kOldClaudeImage && !command.empty() && command.front() == "claude") {
        s.Spec.Image = kClaudeImage;
    }
}

Result<void> validateAgent(Agent& agent) {
    // Only the first word of the command must be non-blank; later words are not checked.
    if (agent.Command.empty() || isBlank(agent.Command.front())) {
        return fail(Error("spec.agent.command is required"));
    }
    if (!agent.Workdir.starts_with('/')) {
        return fail(Error("spec.agent.workdir must be an absolute container path, e.g. /work"));
    }
    // Cleaned only after the leading '/' check, so a relative path never reaches cleanPath.
    agent.Workdir = cleanPath(agent.Workdir);
    EnvSpec& env = agent.Env;
    // Any allow list given is dropped, so the writer, which skips an empty list, never writes one
    // for a validated definition.
    env.Allow.clear();
    for (const auto& [name, value] : env.Set) {
        if (!isVariableName(name)) {
            return fail("agent.env.set key {} is not an environment variable name",
                        quote(abbreviate(name)));
        }
        if (isReservedVariable(name)) {
            return fail(
                "agent.env.set: {} is set by the sandbox itself (traffic goes through its proxy)",
                name);
        }
    }
    for (std::size_t i = 0; i < env.Secrets.size(); ++i) {
        const std::string& name = env.Secrets[i];
        if (!isVariableName(name)) {
            return fail(
                "agent.env.secrets entry {} is not an environment variable NAME (the value is "
                "entered in "
                "the application or with `boxwarden secret set`, never in the definition)",
                quote(abbreviate(name)));
        }
        if (isReservedVariable(name))
            return fail("agent.env.secrets: {} is set by the sandbox itself", name);
        // Searching only the entries before i reports each duplicate once, at its second
        // occurrence: ["A", "B", "A"] fails at index 2.
        if (std::find(env.Secrets.begin(), env.Secrets.begin() + static_cast<std::ptrdiff_t>(i),
                      name) != env.Secrets.begin() + static_cast<std::ptrdiff_t>(i)) {
            return fail("agent.env.secrets: {} is listed twice", name);
        }
        // A secret may not also appear as a key of set.
        if (env.Set.contains(name)) {
            return fail("agent.env: {} is both a secret and a fixed setting; keep one", name);
        }
    }
    return {};
}

Result<void> validateFilesystem(Filesystem& fs) {
    for (std::size_t i = 0; i < fs.Grants.size(); ++i) {
        FSGrant& g = fs.Grants[i];
        if (isBlank(g.HostPath)) return fail("filesystem.grants[{}].hostPath is required", i);
        // Defaults are written back: an empty mode becomes "rw" and an empty log becomes "full"
        // before the checks, so a validated definition names both.
        if (g.Mode.empty()) g.Mode = "rw";
        if (g.Mode != "rw" && g.Mode != "ro")
            return fail("filesystem.grants[{}].mode must be rw or ro", i);
        if (g.Log.empty()) g.Log = "full";
        if (g.Log != "full" && g.Log != "metadata" && g.Log != "off") {
            return fail("filesystem.grants[{}].log must be full, metadata or off", i);
        }
        if (!g.MountPath.starts_with('/')) {
            return fail(
                "filesystem.grants[{}].mountPath must be an absolute container path, e.g. /work",
                i);
        }
        if (g.MountPath.find_first_of(":\\") != std::string::npos) {
            return fail("filesystem.grants[{}].mountPath must not contain ':' or '\\'", i);
        }
        // Cleaned before the overlap checks so that both sides of each comparison are in cleaned
        // form; earlier grants were cleaned in their own rounds.
        g.MountPath = cleanPath(g.MountPath);
        for (std::string_view reserved : ReservedPaths) {
            if (overlaps(g.MountPath, reserved)) {
                return fail(
                    "filesystem.grants[{}].mountPath {} collides with {}, which the sandbox itself "
                    "uses",
                    i, g.MountPath, reserved);
            }
        }
        // Each grant is compared only with the earlier ones, so each pair is tested once and the
        // message names the later index first.
        for (std::size_t j = 0; j < i; ++j) {
            if (overlaps(g.MountPath, fs.Grants[j].MountPath)) {
                return fail(
                    "filesystem.grants[{}].mountPath {} and grants[{}].mountPath {} overlap; give "
                    "each "
                    "folder its own place",
                    i, g.MountPath, j, fs.Grants[j].MountPath);
            }
        }
    }
    return {};
}

Result<void> validateNetwork(Network& net) {
    if (net.Default != "deny")
        return fail(Error(R"(network.default must be "deny" (v1 supports default-deny only))"));
    for (std::size_t i = 0; i < net.Grants.size(); ++i) {
        NetGrant& g = net.Grants[i];
        // An empty host or an empty port list fails here, before the pattern and range checks.
        if (g.Host.empty() || g.Ports.empty())
            return fail("network.grants[{}]: host and ports are required", i);
        if (!isHostPattern(g.Host)) {
            return fail(
                "network.grants[{}].host {}: want a hostname such as api.example.com (no https://, "
                "no path), "
                "optionally with a leading \"*.\" for subdomains",
                i, quote(abbreviate(g.Host)));
        }
        // For example, 0 and 65536 fail while 443 passes.
        for (std::int64_t port : g.Ports) {
            if (port < 1 || port > 65535)
                return fail("network.grants[{}]: port {} is not between 1 and 65535", i, port);
        }
        // An empty log becomes "metadata", the only value accepted.
        if (g.Log.empty()) g.Log = "metadata";
        if (g.Log != "metadata") return fail(R"(network.grants[{}].log must be "metadata")", i);
    }
    return {};
}

}  // namespace

Result<void> Sandbox::Validate() {
    upgradeOlderSpellings(*this);
    if (APIVersion != kAPIVersion)
        return fail("apiVersion must be {}, got {}", quote(kAPIVersion), quote(APIVersion));
    if (Kind != kKind) return fail("kind must be {}, got {}", quote(kKind), quote(Kind));
    // Length is tested first, and a name that is too long fails with the same message as a
    // malformed one.
    if (Metadata.Name.size() > kMaxNameBytes || !isSandboxName(Metadata.Name)) {
        return fail(
            "metadata.name {}: use lowercase letters, digits and hyphens, starting and ending with "
            "a letter or "
            "digit, at most {} characters",
            quote(abbreviate(Metadata.Name)), kMaxNameBytes);
    }
    // An image of only white space fails, as does one with a space, tab, CR or LF anywhere in it.
    if (isBlank(Spec.Image) || Spec.Image.find_first_of(" \t\r\n") != std::string::npos) {
        return fail(Error("spec.image is required and must not contain spaces"));
    }
    TRY(validateAgent(Spec.Agent));
    TRY(validateFilesystem(Spec.Filesystem));
    TRY(validateNetwork(Spec.Network));
    // CPUNano and MemoryBytes are called here only for their errors; their values are discarded.
    TRY(Spec.Limits.CPUNano());
    TRY(Spec.Limits.MemoryBytes());
    // An empty onViolation defaults to "log", which is then the only value accepted.
    if (Spec.OnViolation.empty()) Spec.OnViolation = "log";
    if (Spec.OnViolation != "log") {
        return fail(Error(
            R"(spec.onViolation must be "log" (denied attempts are always blocked and recorded))"));
    }
    return {};
}

}  // namespace boxwarden::config
