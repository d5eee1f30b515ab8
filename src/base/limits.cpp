#include "base/limits.h"

#include <cstdio>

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

}  // namespace boxwarden
