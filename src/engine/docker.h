// The Docker operations the engine uses, as one interface. The program's own
// client (client.h) speaks the Docker Engine API; tests put a fake in its place
// where a Docker failure must be injected.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace boxwarden::engine {

// The daemon's answer 404: the container, network, volume or image does not
// exist. Errors of that class wrap it, so is(err, ErrNotFound) recognises them.
extern const Error ErrNotFound;

struct ContainerState {
    std::string status;  // "created", "running", "exited", ...
    bool running = false;
    int exitCode = 0;
};

// What the engine reads of a container's inspection.
struct ContainerJSON {
    std::string id;
    std::string name;   // as Docker reports it, with its leading "/"
    std::string image;  // the configured image reference
    std::map<std::string, std::string> labels;
    std::optional<ContainerState> state;  // absent when the answer has none
};

class dockerAPI {
  public:
    virtual ~dockerAPI() = default;

    // The daemon answers.
    virtual Result<void> Ping(const Context& ctx) = 0;

    // The container called `name` (or with that ID); not found wraps ErrNotFound.
    virtual Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) = 0;

    // Releases the client; calls made afterwards fail.
    virtual void Close() = 0;
};

}  // namespace boxwarden::engine
