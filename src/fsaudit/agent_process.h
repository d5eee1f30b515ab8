// Starting the agent process of the supervisor: another user and group, no
// supplementary groups, the supervisor's environment and standard streams.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace boxwarden::fsaudit {

struct AgentCommand {
    std::vector<std::string>
        argv;  // the program (looked up in PATH without a slash) and its arguments
    std::string workdir;
    uid_t uid = 0;
    gid_t gid = 0;
    // The limit of open files the agent starts with (the supervisor raises
    // its own for the mounts); none keeps the supervisor's.
    std::optional<rlimit> files;
};

// Starts the agent; returns its process id once it runs its own program.
Result<pid_t> startAgent(const AgentCommand& cmd);

// Waits for the agent to end: its exit status, or -1 when a signal ended it.
Result<int> waitAgent(pid_t pid);

}  // namespace boxwarden::fsaudit
