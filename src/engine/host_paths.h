// Places on this machine that the engine looks in: the running executable's
// folder and the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxwarden::engine {

// The running executable's path, when the system tells it (one replaced
// while it runs: the path it had).
std::optional<std::string> executablePath();

// The folder of the running executable, when the system tells it.
std::optional<std::string> executableDir();

// The working directory; "." when it cannot be named.
std::string workingDir();

// `a` and `b` joined by one slash and cleaned ("a/../b" → "b").
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace boxwarden::engine
