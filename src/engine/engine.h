// The engine: the part of the program that turns a stored sandbox definition
// into Docker objects and back. It owns its Docker client and nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/docker.h"

namespace boxwarden::engine {

// Docker object names of the sandbox called `name`.
std::string agentName(std::string_view name);  // "boxwarden-" + name
std::string proxyName(std::string_view name);  // "boxwarden-proxy-" + name
std::string netName(std::string_view name);    // "boxwarden-net-" + name

class Engine {
  public:
    explicit Engine(std::unique_ptr<dockerAPI> docker);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Closes the Docker client. Safe to call more than once.
    void Close();

    // The daemon answers.
    Result<void> Ping(const Context& ctx);

    // "running" when the sandbox's agent container runs, else "stopped" (also
    // when the container does not exist); any other inspection failure is an error.
    Result<std::string> Status(const Context& ctx, const std::string& name);

    dockerAPI& docker() { return *docker_; }

  private:
    std::unique_ptr<dockerAPI> docker_;
};

// An engine whose Docker client is configured from Docker's environment
// variables (DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH,
// DOCKER_TLS_VERIFY). The daemon is not contacted here: the API version is
// negotiated at the first request, so New succeeds while Docker is down.
// Failure: "docker client: %w".
Result<std::unique_ptr<Engine>> New();

}  // namespace boxwarden::engine
