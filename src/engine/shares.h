// Grants on network drives: a grant whose host path is a share is not
// bind-mounted but mounted as a Docker volume of the "local" driver with the
// "cifs" type, which the daemon connects when the agent's container starts.
// The engine's side of it is networkShares, createShares and removeShares
// (engine.h); this header holds the record they pass around.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::engine {

// One prepared share volume.
struct shareMount {
    std::string unc;                          // the share's UNC(), for messages and its label
    std::string server;                       // the server as written in the grant's path
    std::string volume;                       // the Docker volume's name
    std::map<std::string, std::string> opts;  // the volume's driver options

    bool operator==(const shareMount&) const = default;
};

// From a grant's index in the definition (counting every grant from 0) to
// its share volume; grants on local folders have no entry.
using ShareMap = std::map<std::size_t, shareMount>;

// The label that marks a share volume, with the share's UNC() as its value
// (beside "boxwarden.sandbox" with the sandbox's name).
inline constexpr std::string_view kShareLabel = "boxwarden.share";

// "boxwarden-share-NAME-INDEX": the volume of the sandbox's grant `index`.
std::string shareVolume(std::string_view name, std::size_t index);

// The CIFS mount options of a login: addr, username, password (every ","
// doubled, which the kernel reads as one), domain when `user` is
// "domain\\user", utf8 names, the agent's uid and gid, file and folder
// modes, and "ro" for a read-only grant. A user name that is empty or holds
// "," or "=" (as does a domain with either) cannot be written and fails.
Result<std::string> cifsOptions(std::string_view addr, std::string_view user,
                                std::string_view password, bool readOnly);

// Docker repeats a volume's options in its messages, password included:
// every "password=..." up to the next single comma (",," is a comma of the
// password) becomes "password=" and a fixed mask.
std::string maskPasswords(std::string_view text);
// The same for an error and every error it wraps. Parts that hold no
// password are kept as they are, so sentinels stay recognisable.
Error maskPasswords(const Error& err);

// The error to report when the agent's container failed to start: a failure
// to mount one of `shares` explained so that it names the drive and says
// what to check, anything else as it came; both with passwords masked.
Error explainShareError(Error err, const ShareMap& shares);

}  // namespace boxwarden::engine
