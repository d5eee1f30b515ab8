// Strict decoding of a definition's first YAML document into the record,
// before validation.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace boxwarden::config {

// Unknown keys, duplicate keys and values of the wrong shape are collected
// into one "yaml: unmarshal errors:" error with a line for each; a stream
// without a document fails with "EOF".
Result<Sandbox> decode(std::string_view text);

}  // namespace boxwarden::config
