// The process's limits: open files, processors.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace boxwarden {

// The limit now, or nothing when the system does not say.
std::optional<rlimit> openFileLimit();

enum class RaiseTo {
    HardLimit,      // the soft limit up to the hard limit (anyone may)
    SystemMaximum,  // both up to the system's maximum when allowed, else the hard limit
};

// Raises the soft limit of open files as far as `to` says; what the system
// refuses leaves the limit as it was.
void raiseOpenFileLimit(RaiseTo to);

// The processors this process may run on (a container's cpuset, or pinned);
// at least 1.
unsigned usableProcessors();

}  // namespace boxwarden
