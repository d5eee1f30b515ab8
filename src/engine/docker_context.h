// The docker program's contexts: named endpoints kept in its configuration
// folder, through which rootless Docker and Docker Desktop for Linux are
// reached. The current one is DOCKER_CONTEXT, else "currentContext" in
// config.json of DOCKER_CONFIG (default ~/.docker).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/client_config.h"

namespace boxwarden::engine {

struct DockerContext {
    std::string name;
    std::string host;  // the docker endpoint; empty: the default socket
    bool skipTLSVerify = false;
    std::string tlsDir;  // CONFIG/contexts/tls/<hash>/docker, holding ca.pem, cert.pem, key.pem
};

// The context the docker program would use when DOCKER_HOST is not set;
// nothing for the built-in "default" context (the variables and the default
// socket). A context named but not stored, or a configuration that cannot
// be read, is an error.
Result<std::optional<DockerContext>> currentDockerContext(const Getenv& getenv);

}  // namespace boxwarden::engine
