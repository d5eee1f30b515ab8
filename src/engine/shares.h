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

// The error to report when the agent's container failed to start: a failure
// to mount one of `shares` explained so that it names the drive, anything
// else as it came.
Error explainShareError(Error err, const ShareMap& shares);

}  // namespace boxwarden::engine
