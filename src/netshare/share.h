// A network drive's share as a host path names it (a UNC path such as
// \\server\share\folder): the record that the engine turns into a Docker
// volume of the "cifs" type, and the lookup of its server's address, which
// the daemon receives in place of the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::netshare {

struct Share {
    std::string Server;  // as written in the path
    std::string Name;    // the share's name
    std::string Path;    // the folders below the share joined with "/"; empty for its top

    // \\SERVER\NAME, without the folders below the share.
    std::string UNC() const { return "\\\\" + Server + "\\" + Name; }

    // //ADDR/NAME[/PATH]: the share with the server's address in place of its name.
    std::string Device(std::string_view addr) const {
        std::string device = "//" + std::string(addr) + "/" + Name;
        if (!Path.empty()) device += "/" + Path;
        return device;
    }

    bool operator==(const Share&) const = default;
};

// The share that `path` names: two leading slashes or backslashes (either
// kind anywhere), a server, a share and optionally folders below it. Empty
// and "." pieces are dropped; ".." pieces are kept, for the server to judge.
// A path with fewer than two pieces after the leading pair is no share.
std::optional<Share> parseUNC(std::string_view path);

// The share of a host path (parseUNC); never fails, but callers treat a
// failure as one, so that another recognition may take its place.
Result<std::optional<Share>> Of(std::string_view hostPath);

// The address the Docker daemon is to connect for `server`: an IP literal in
// its usual text form (an IPv4 address written in IPv6 form as dotted
// decimal), else the first IPv4 address the host's resolver gives for the
// name, else its first address. Fails with "the server S cannot be found:
// ..." or "the server S has no address".
Result<std::string> Address(std::string_view server);

}  // namespace boxwarden::netshare
