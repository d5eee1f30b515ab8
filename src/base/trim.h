// White space as Unicode defines it, for values that people type or paste.
#pragma once

#include <string_view>

namespace boxwarden {

// True for the Unicode white space characters: \t \n \v \f \r, the space,
// U+0085, U+00A0 and the space separators of the Z categories.
bool isSpace(char32_t rune);

// `s` without white space at either end; invalid UTF-8 bytes are kept.
std::string_view trimSpace(std::string_view s);

}  // namespace boxwarden
