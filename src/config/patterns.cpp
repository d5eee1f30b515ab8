/*
 * Checks names from a definition against fixed ASCII patterns with hand-written matchers. One
 * helper, isHyphenated, serves both sandbox names and host labels, each with its own test for
 * allowed characters. Variable names get their own loop, and no state is shared between calls.
 */
#include "config/patterns.h"

#include <algorithm>

#include "base/text.h"

namespace boxwarden::config {
namespace {

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
// Letters or digits at both ends, hyphens allowed inside.
template <class Allowed>
bool isHyphenated(std::string_view s, Allowed allowed) {
    // Empty text fails here, so a single allowed character such as "a" passes while "-" or "a-"
    // does not.
    if (s.empty() || !allowed(s.front()) || !allowed(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return allowed(c) || c == '-'; });
}

bool isLabel(std::string_view s) {
    return isHyphenated(s, [](char c) { return isLower(c) || isUpper(c) || isAsciiDigit(c); });
}

}  // namespace

bool isSandboxName(std::string_view s) {
    return isHyphenated(s, [](char c) { return isLower(c) || isAsciiDigit(c); });
}

bool isVariableName(std::string_view s) {
    if (s.empty() || isAsciiDigit(s.front())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isLower(c) || isUpper(c) || isAsciiDigit(c) || c == '_';
    });
}

bool isHostPattern(std::string_view s) {
    // "*." is accepted only as a prefix: a bare "*" fails on the label "*", and "*." fails on an
    // empty label.
    if (s.starts_with("*.")) s.remove_prefix(2);
    for (;;) {
        const std::size_t dot = s.find('.');
        // Each dot-separated label must pass, so "a..b", ".a" and "a." fail on their empty label.
        if (!isLabel(s.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace boxwarden::config
