/*
 * Recognises Unicode white space and strips it from both ends of a UTF-8 string view, decoding one
 * rune at a time from the front and then from the back. The result is a subview of the input, so
 * it borrows the caller's storage.
 */
#include "base/trim.h"

#include "base/text.h"

namespace boxwarden {

bool isSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The default case covers the run of space separators from U+2000 to U+200A with one
            // range test instead of eleven cases.
            return r >= 0x2000 && r <= 0x200A;
    }
}

namespace {

// The length of the UTF-8 sequence that ends at s.size(), or 0 when the last
// bytes are not a valid sequence.
std::size_t lastRuneSize(std::string_view s, char32_t& rune) {
    // Tries suffixes of 1 to 4 bytes and takes the first that decodes as exactly one rune of that
    // length; when none does, the result is 0.
    for (std::size_t size = 1; size <= 4 && size <= s.size(); ++size) {
        const auto d = decodeRune(s.substr(s.size() - size));
        if (d.valid() && d.size == size) {
            rune = d.rune;
            return size;
        }
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        const auto d = decodeRune(s);
        // Stops at an invalid byte as well as at a non-space, so invalid bytes at the front stay
        // in the result.
        if (!d.valid() || !isSpace(d.rune)) break;
        s.remove_prefix(d.size);
    }
    while (!s.empty()) {
        char32_t rune = 0;
        const std::size_t size = lastRuneSize(s, rune);
        // A size of 0 means the tail is not valid UTF-8; trimming stops there, so those bytes are
        // kept.
        if (size == 0 || !isSpace(rune)) break;
        s.remove_suffix(size);
    }
    return s;
}

}  // namespace boxwarden
