// Paths compared and cleaned lexically: nothing on this machine is consulted,
// so they serve for places inside a container that does not exist yet as well
// as for host paths that may not exist.
#pragma once

#include <string>
#include <string_view>

namespace boxwarden {

// Collapses repeated slashes, drops "." elements, lets ".." remove the
// element before it (dropped at the root) and removes a trailing slash; an
// empty result is ".".
std::string cleanPath(std::string_view path);

// True when the paths are equal, either is "/", or one lies inside the other.
bool overlaps(std::string_view a, std::string_view b);

}  // namespace boxwarden
