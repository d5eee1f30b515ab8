// The supervisor inside the agent container: it locks the staging area away,
// mounts every audited grant through one trail that appends to the event file,
// runs the agent under its own user, passes termination requests on to it,
// and unmounts everything when the agent ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace boxwarden::fsaudit {

// Holds the staging folders and the event file; locked away from the agent.
inline constexpr const char* kStagingArea = "/run/boxwarden";

struct SupervisorConfig {
    std::string Sandbox;
    std::string Run;
    std::string Events;                // the event file, appended to
    std::vector<std::string> Grants;   // each as Grant::format() writes it, mounted in order
    std::vector<std::string> Command;  // the agent's program and arguments
    std::string Workdir = "/";
    uid_t Uid = 1000;
    gid_t Gid = 1000;
    bool KernelIo = true;  // see Config::KernelIo
};

// Runs the agent to its end under the audited mounts and returns its exit
// status (255 when a signal ended it). Fails, with every mount made so far
// undone, when the agent could not be started.
Result<int> Supervise(const SupervisorConfig& cfg);

}  // namespace boxwarden::fsaudit
