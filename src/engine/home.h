// One-off containers: run to their end and removed, whatever happens.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/docker.h"

namespace boxwarden::engine {

// "olk-home-" + name: the predecessor's home volume of the sandbox `name`.
std::string legacyHomeVolume(std::string_view name);

// Creates the container `name` (no networking configuration), starts it and
// waits until it is no longer running. Fails with the context's error when
// the context ends first, with the daemon's message when the wait carries
// one, or with "exit status N" when the command ended with N != 0. The
// container is removed before this returns once it has been created, an
// interrupt notwithstanding.
Result<void> runToCompletion(dockerAPI& docker, const Context& ctx, const std::string& name,
                             const ContainerConfig& config, const HostConfig& host);

}  // namespace boxwarden::engine
