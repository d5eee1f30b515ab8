// Finding a program the way the shell does: in the folders of $PATH, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxwarden {

// The path of the first executable regular file called `program` in the
// folders of $PATH (an empty element is the working directory); nothing
// when there is none.
std::optional<std::string> lookPath(std::string_view program);

}  // namespace boxwarden
