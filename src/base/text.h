// Text helpers shared by every layer: UTF-8 decoding, "%q" quoting, escaping
// of control characters, ASCII case folding and column padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace boxwarden {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
    char32_t rune;     // kRuneError for an invalid byte
    std::size_t size;  // bytes consumed, 1 for an invalid byte
    bool valid() const { return !(rune == kRuneError && size == 1); }
};

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view s);

// Appends `rune` encoded as UTF-8.
void appendRune(std::string& out, char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t rune);

// A double-quoted literal with backslash escapes: \a \b \f \n \r \t \v \\ \";
// other control characters and invalid UTF-8 bytes as \xNN; other
// non-printable code points as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// `s` made safe to print inside a fixed layout: control characters (C0, DEL,
// C1, U+2028 and U+2029) and bytes that are not UTF-8 take quote()'s escapes,
// so none can move the cursor, end the line or talk to the terminal; every
// other character, the backslash included, stays as it is, and no quotes are
// added. For text that others chose: file names, hosts, stored records.
std::string escapeControls(std::string_view s);

// '0' to '9' only: the digits of numbers, ports and addresses, which are
// ASCII whatever the text around them.
constexpr bool isAsciiDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

// `s` with A-Z turned to a-z; every other byte is kept (host names, keys).
std::string asciiLower(std::string_view s);

// `text` followed by spaces up to `width` characters (counted as code points,
// not bytes); longer text stays whole.
std::string padRight(std::string_view text, std::size_t width);

}  // namespace boxwarden
