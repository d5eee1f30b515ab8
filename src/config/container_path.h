// Container paths, compared and cleaned lexically: they name places inside a
// container that does not exist yet, so nothing on this machine is consulted.
#pragma once

#include <string>
#include <string_view>

namespace boxwarden::config {

// Collapses repeated slashes, drops "." elements, lets ".." remove the
// element before it (dropped at the root) and removes a trailing slash.
std::string cleanPath(std::string_view path);

// True when the paths are equal, either is "/", or one lies inside the other.
bool overlaps(std::string_view a, std::string_view b);

}  // namespace boxwarden::config
