// How the canonical writer spells a string: plain, in single quotes, in double
// quotes, or as a literal block scalar.
#pragma once

#include <string>
#include <string_view>

namespace boxwarden::config::yaml {

enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal };

// The style for `text` (valid UTF-8). A key cannot be a block scalar.
Style chooseStyle(std::string_view text, bool isKey);

// Appends `text` in double quotes with backslash escapes.
void appendDoubleQuoted(std::string& out, std::string_view text);

// Appends `text` in single quotes.
void appendSingleQuoted(std::string& out, std::string_view text);

// Appends a literal block scalar: the "|" line with its indicators, then each
// line of `text` at `contentColumn`. The parent node sits at `parentColumn`,
// which the indentation indicator is counted from.
void appendLiteral(std::string& out, std::string_view text, int parentColumn, int contentColumn);

}  // namespace boxwarden::config::yaml
