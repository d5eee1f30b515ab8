// The agent's home volume and a predecessor's: a sandbox that an earlier
// program ran kept its agent's home in "olk-home-NAME". Its first start here
// copies that volume into the new home, once; the old volume stays as it is.
#include "engine/home.h"

#include "engine/engine.h"
#include "engine/specs.h"

namespace boxwarden::engine {

namespace {

// The copying container's image is the proxy's, which Up has made present.
constexpr std::string_view kCopyImage = kProxyImage;
constexpr std::string_view kAdoptLabel = "boxwarden.sandbox.adopt";

// Whether the volume exists; any failure but "not found" is an error.
Result<bool> volumeExists(dockerAPI& docker, const Context& ctx, const std::string& name) {
    auto inspected = docker.VolumeInspect(ctx, name);
    if (inspected) return true;
    if (is(inspected.error(), ErrNotFound)) return false;
    return Unexpected(std::move(inspected).error());
}

}  // namespace

std::string legacyHomeVolume(std::string_view name) {
    return "olk-home-" + std::string(name);
}

Result<void> runToCompletion(dockerAPI& docker, const Context& ctx, const std::string& name,
                             const ContainerConfig& config, const HostConfig& host) {
    // The daemon finishes a create that its client abandoned, after the
    // removal below would have looked: an interrupt is honoured before the
    // request and after it, never halfway.
    if (auto err = ctx.err()) return fail(*err);
    TRY(docker.ContainerCreate(withoutCancel(ctx), config, host, std::nullopt, name));
    struct Remove {
        dockerAPI& docker;
        const Context ctx;
        const std::string& name;
        ~Remove() { (void)docker.ContainerRemove(ctx, name, true); }
    } remove{docker, withoutCancel(ctx), name};

    TRY(docker.ContainerStart(ctx, name));
    auto waited = docker.ContainerWait(ctx, name, "not-running");
    if (auto err = ctx.err()) return fail(*err);
    if (!waited) return fail(waited.error());
    if (!waited->error.empty()) return fail(Error(waited->error));
    if (waited->statusCode != 0) return fail("exit status {}", waited->statusCode);
    return {};
}

Result<void> Engine::adoptLegacyHome(const Context& ctx, const std::string& name) {
    const std::string home = homeVolume(name);
    if (TRY(volumeExists(*docker_, ctx, home))) return {};
    const std::string legacy = legacyHomeVolume(name);
    if (!TRY(volumeExists(*docker_, ctx, legacy))) return {};

    printf("copying the agent's home from {} to {} ...\n", legacy, home);
    ContainerConfig config;
    config.image = std::string(kCopyImage);
    // "/from/." copies every entry, hidden ones included; -a keeps modes,
    // owners and times.
    config.cmd = {"cp", "-a", "/from/.", "/to/"};
    config.labels = {{std::string(kAdoptLabel), name}};
    HostConfig host;
    host.mounts = {{.type = "volume", .source = legacy, .target = "/from", .readOnly = true},
                   {.type = "volume", .source = home, .target = "/to", .readOnly = false}};
    host.networkMode = "none";
    auto copied = runToCompletion(*docker_, ctx, "boxwarden-adopt-" + name, config, host);
    if (copied) return {};

    // A half-filled home would count as adopted at the next start: it goes,
    // so that the next start copies again.
    std::vector<Error> errors{copied.error()};
    if (auto removed = docker_->VolumeRemove(withoutCancel(ctx), home, true); !removed) {
        errors.push_back(removed.error());
    }
    return fail(
        "copying the agent's home from {} failed (remove that volume to start with a fresh home): "
        "{}",
        legacy, *join(std::move(errors)));
}

}  // namespace boxwarden::engine
