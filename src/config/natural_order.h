// The order in which the keys of `set` are written: "natural" order, where
// runs of digits compare as numbers, so that A2 sorts before A10.
#pragma once

#include <string_view>

namespace boxwarden::config {

bool naturalLess(std::string_view a, std::string_view b);

}  // namespace boxwarden::config
