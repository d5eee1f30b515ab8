// Grants on network drives. A grant whose host path is a share becomes a
// Docker volume of the "local" driver with the "cifs" type, which the daemon
// connects when the agent's container starts. Everything is worked out
// before Docker is contacted, so that a drive that cannot be described stops
// the start before anything exists.
#include "engine/shares.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/specs.h"

namespace boxwarden::engine {

namespace {

constexpr std::string_view kPasswordOption = "password=";
constexpr std::string_view kPasswordMask = "********";

// The login of a share whose server has none stored.
constexpr std::string_view kGuest = "guest";

// maskPasswords of `err`, or nothing when no part of it held a password.
std::optional<Error> maskedTree(const Error& err) {
    std::string message = maskPasswords(err.message());
    bool changed = message != err.message();
    std::vector<Error> causes;
    for (const Error& cause : err.causes()) {
        auto masked = maskedTree(cause);
        changed = changed || masked.has_value();
        causes.push_back(masked ? std::move(*masked) : cause);
    }
    if (!changed) return std::nullopt;
    return Error::wrap(std::move(message), std::move(causes));
}

}  // namespace

std::string shareVolume(std::string_view name, std::size_t index) {
    return fmt::format("boxwarden-share-{}-{}", name, index);
}

Result<std::string> cifsOptions(std::string_view addr, std::string_view user,
                                std::string_view password, bool readOnly) {
    std::string_view domain;
    if (const auto backslash = user.find('\\'); backslash != std::string_view::npos) {
        domain = user.substr(0, backslash);
        user = user.substr(backslash + 1);
    }
    const auto unwritable = [](std::string_view s) {
        return s.find_first_of(",=") != std::string_view::npos;
    };
    if (user.empty() || unwritable(user) || unwritable(domain)) {
        return fail("the user name {} cannot be used: it is empty or contains , or =", quote(user));
    }
    std::string escaped;
    for (const char c : password) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    std::string opts = fmt::format("addr={},username={},password={}", addr, user, escaped);
    if (!domain.empty()) opts += fmt::format(",domain={}", domain);
    opts += fmt::format(",iocharset=utf8,uid={},gid={},file_mode=0644,dir_mode=0755", kSandboxUser,
                        kSandboxUser);
    if (readOnly) opts += ",ro";
    return opts;
}

std::string maskPasswords(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto found = text.find(kPasswordOption, at);
        if (found == std::string_view::npos) break;
        std::size_t end = found + kPasswordOption.size();
        while (end < text.size()) {
            if (text[end] != ',') {
                ++end;
            } else if (end + 1 < text.size() && text[end + 1] == ',') {
                end += 2;
            } else {
                break;
            }
        }
        out.append(text.substr(at, found - at));
        out.append(kPasswordOption);
        out.append(kPasswordMask);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

Error maskPasswords(const Error& err) {
    auto masked = maskedTree(err);
    return masked ? std::move(*masked) : err;
}

Result<ShareMap> Engine::networkShares(const config::Sandbox& sb) {
    ShareMap shares;
    const auto& grants = sb.Spec.Filesystem.Grants;
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const config::FSGrant& grant = grants[i];
        auto of = ShareOf ? ShareOf(grant.HostPath) : netshare::Of(grant.HostPath);
        if (!of) {
            return fail("filesystem.grants[{}].hostPath {}: {}", i, quote(grant.HostPath),
                        of.error());
        }
        if (!*of) continue;
        const netshare::Share& share = **of;
        const std::string unc = share.UNC();

        auto addr = ShareAddress ? ShareAddress(share.Server) : netshare::Address(share.Server);
        if (!addr) return fail("network drive {}: {}", unc, addr.error());

        DriveLogin login{.User = std::string(kGuest), .Password = {}};
        if (NetworkLogin) {
            auto stored = NetworkLogin(share.Server);
            if (!stored) return fail("network drive {}: its login: {}", unc, stored.error());
            if (*stored) login = std::move(**stored);
        }
        auto opts = cifsOptions(*addr, login.User, login.Password, grant.Mode == "ro");
        if (!opts) return fail("network drive {}: {}", unc, opts.error());

        shares[i] = shareMount{
            .unc = unc,
            .server = share.Server,
            .volume = shareVolume(sb.Metadata.Name, i),
            .opts = {{"type", "cifs"}, {"device", share.Device(*addr)}, {"o", std::move(*opts)}},
        };
    }
    return shares;
}

Result<void> Engine::createShares(const Context& ctx, const std::string& name,
                                  const ShareMap& shares) {
    for (const auto& [index, share] : shares) {
        VolumeCreateOptions volume{
            .name = share.volume,
            .driver = "local",
            .driverOpts = share.opts,
            .labels = {{std::string(kSandboxLabel), name}, {std::string(kShareLabel), share.unc}},
        };
        if (auto created = docker_->VolumeCreate(ctx, volume); !created) {
            return fail("network drive {}: {}", share.unc, maskPasswords(created.error()));
        }
    }
    return {};
}

Result<void> Engine::removeShares(const Context& ctx, const std::string& name) {
    auto listed = docker_->VolumeList(
        ctx, {fmt::format("{}={}", kSandboxLabel, name), std::string(kShareLabel)});
    if (!listed) {
        return fail("list network drive connections: {}", maskPasswords(listed.error()));
    }
    std::vector<Error> errors;
    for (const Volume& volume : *listed) {
        if (auto removed = docker_->VolumeRemove(ctx, volume.name, false); !removed) {
            errors.push_back(errorf("remove network drive connection {}: {}", volume.name,
                                    maskPasswords(removed.error())));
        }
    }
    if (auto err = join(std::move(errors))) return fail(std::move(*err));
    return {};
}

Error explainShareError(Error err, const ShareMap& shares) {
    // The reason is read from the whole text: the mask runs to the next
    // single comma, so it would swallow a reason after a last password.
    Error masked = maskPasswords(err);
    const std::string& text = err.message();
    // The daemon says so at the start, or already at the creation when it
    // mounts the volume to copy the image's files at the mount path into it.
    if (text.find("error while mounting volume") == std::string::npos &&
        text.find("failed to mount local volume") == std::string::npos) {
        return masked;
    }

    // One volume's name can begin another's (grants 1 and 10): the longest
    // name found is the one the message is about.
    const shareMount* share = nullptr;
    for (const auto& [index, candidate] : shares) {
        if (text.find(candidate.volume) == std::string::npos) continue;
        if (share == nullptr || candidate.volume.size() > share->volume.size()) share = &candidate;
    }
    if (share == nullptr) return masked;

    const std::string lower = asciiLower(text);
    const auto holds = [&](std::string_view phrase) {
        return lower.find(phrase) != std::string::npos;
    };
    std::string_view reason = "Docker could not connect it";
    if (holds("permission denied")) {
        reason = "the server refused the login";
    } else if (holds("no such file or directory")) {
        reason = "the folder does not exist on the drive, or the login may not see it";
    } else if (holds("host is down") || holds("no route to host") || holds("connection refused") ||
               holds("timed out")) {
        reason = "the server cannot be reached";
    }
    return errorf(
        "the network drive {} could not be connected: {}. Check its login (in the application: "
        "Edit, page Folders; on the command line: boxwarden login set {} <user>) ({})",
        share->unc, reason, share->server, masked);
}

}  // namespace boxwarden::engine
