// Where and how the Docker client connects, read from Docker's own client
// variables so that the program reaches the same daemon as the `docker` program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::engine {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct ClientConfig {
    enum class Proto { unix, tcp };

    std::string host{kDefaultDockerHost};  // DOCKER_HOST as given, for messages
    Proto proto = Proto::unix;
    std::string socketPath = "/var/run/docker.sock";  // unix
    std::string address;   // tcp: host name or IP address, without brackets
    std::string port;      // tcp
    std::string basePath;  // tcp: a path prefix in DOCKER_HOST, "" or "/..."

    bool tls = false;        // tcp only
    bool tlsVerify = false;  // check the daemon's certificate and name against the CA
    std::string certPath;    // folder with ca.pem, cert.pem and key.pem
    bool systemCA = false;   // verify against the system's CAs (a context without ca.pem)

    std::string apiVersion;  // DOCKER_API_VERSION: fixed, no negotiation; empty: negotiate
};

// Looks an environment variable up; nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// The configuration that Docker's variables describe: DOCKER_HOST
// (unix://PATH or tcp://HOST[:PORT][/PATH]), DOCKER_API_VERSION, and TLS for
// tcp when DOCKER_CERT_PATH or DOCKER_TLS_VERIFY is set. As with Docker, the
// daemon's certificate is checked only when DOCKER_TLS_VERIFY is non-empty;
// then DOCKER_CERT_PATH defaults to ~/.docker. Without DOCKER_HOST the
// docker program's current context (DOCKER_CONTEXT, else config.json under
// DOCKER_CONFIG or ~/.docker) gives the endpoint and its TLS material, and
// without one the default is unix:///var/run/docker.sock.
Result<ClientConfig> configFromEnv(const Getenv& getenv);

// The same, from this process's environment.
Result<ClientConfig> configFromEnv();

}  // namespace boxwarden::engine
