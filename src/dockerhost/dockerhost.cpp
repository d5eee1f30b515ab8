/*
 * Finds the docker program on the search path and turns a failed ping into a message for the user
 * that separates a missing install from an unreachable daemon.
 */
#include "dockerhost/dockerhost.h"

#include <fmt/format.h>

#include "base/search_path.h"

namespace boxwarden::dockerhost {

Install Detect() {
    Install install;
    if (auto cli = lookPath("docker")) {
        install.Found = true;
        install.CLI = std::move(*cli);
    }
    return install;
}

std::string Explain(const Install& install, const Error& pingErr) {
    // The ping error's text is shown only when Docker was found; otherwise the download link is
    // given.
    if (!install.Found) {
        return fmt::format(
            "Docker is not installed. Boxwarden runs agents in Linux containers and needs Docker "
            "Desktop: {}",
            kDownloadURL);
    }
    return fmt::format(
        "Docker is installed but the daemon is not reachable ({}). Start it (e.g. `sudo "
        "systemctl start docker`) and check that your user may access the Docker socket.",
        pingErr.message());
}

}  // namespace boxwarden::dockerhost
