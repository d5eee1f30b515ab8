// The fixed patterns a definition's names must match, as small matchers:
// each is a full match of a simple regular expression over ASCII.
#pragma once

#include <string_view>

namespace boxwarden::config {

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$
bool isSandboxName(std::string_view s);

// ^[A-Za-z_][A-Za-z0-9_]*$
bool isVariableName(std::string_view s);

// ^(\*\.)?LABEL(\.LABEL)*$ with LABEL = [a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?
bool isHostPattern(std::string_view s);

}  // namespace boxwarden::config
