// How a long value appears in a validation message.
#pragma once

#include <string>
#include <string_view>

namespace boxwarden::config {

// A value longer than 24 bytes as its first 12 bytes and "…"; shorter ones whole.
inline std::string abbreviate(std::string_view value) {
    if (value.size() <= 24) return std::string(value);
    return std::string(value.substr(0, 12)) + "\u2026";
}

}  // namespace boxwarden::config
