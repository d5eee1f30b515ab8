// Whether Docker is installed on this machine, and what to tell a user whose
// Docker does not answer.
#pragma once

#include <string>

#include "base/error.h"

namespace boxwarden::dockerhost {

// Where Docker Desktop is downloaded from.
inline constexpr const char* kDownloadURL = "https://www.docker.com/products/docker-desktop/";

// What is known of the local Docker installation. On Linux only Found and
// CLI are filled.
struct Install {
    bool Found = false;
    std::string App;
    std::string CLI;  // the docker program's path
    std::string Version;
};

// Looks for the program "docker" on the search path.
Install Detect();

// Why Docker did not answer `pingErr`: not installed, or its daemon not reachable.
std::string Explain(const Install& install, const Error& pingErr);

}  // namespace boxwarden::dockerhost
