/*
 * Reads and raises RLIMIT_NOFILE, and counts the processors the scheduler lets this process use.
 */
#include "base/limits.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace boxwarden {

std::optional<rlimit> openFileLimit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
    return now;
}

void raiseOpenFileLimit(RaiseTo to) {
    auto files = openFileLimit();
    if (!files) return;
    if (to == RaiseTo::SystemMaximum) {
        unsigned long long systemMax = 0;
        // /proc/sys/fs/nr_open holds the kernel's ceiling for the open-file limit; raising the
        // hard limit above its current value needs privilege, so a refusal falls through to the
        // soft-to-hard step below.
        if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
            if (std::fscanf(f, "%llu", &systemMax) != 1) systemMax = 0;
            std::fclose(f);
        }
        if (systemMax > files->rlim_max) {
            const rlimit wanted = {systemMax, systemMax};
            if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
        }
    }
    if (files->rlim_cur < files->rlim_max) {
        files->rlim_cur = files->rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &*files);
    }
}

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    // Reached when the affinity query fails, for instance when the machine has more processors
    // than cpu_set_t holds; hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace boxwarden
