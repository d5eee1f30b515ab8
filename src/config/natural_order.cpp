#include "config/natural_order.h"

#include <cstdint>
#include <span>
#include <vector>

#include "base/text.h"

namespace boxwarden::config {
namespace {

std::vector<char32_t> runes(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
        const DecodedRune r = decodeRune(s);
        out.push_back(r.rune);
        s.remove_prefix(r.size);
    }
    return out;
}

// ASCII letters exactly; beyond ASCII, everything but the common blocks of
// punctuation, symbols and spaces. Keys that pass validation are ASCII, so the
// approximation only orders keys of records that are never stored.
bool isLetter(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
    if (r >= 0x2000 && r <= 0x2BFF) return false;
    if (r >= 0x3000 && r <= 0x303F) return false;
    if (r >= 0xFF00 && r <= 0xFF20) return false;
    if (r >= 0x1F000) return false;
    return true;
}

// Compares character by character. At the first difference: two letters by
// code point; a letter against anything else sorts first when the equal part
// ends in a digit and last otherwise; two non-letters by the numbers formed by
// the digit runs that start there (with a leading 1 when a zero differs after a
// run of digits that are not all zeros), then the shorter run, then by code
// point. A prefix sorts first.
bool naturalLessRunes(std::span<const char32_t> a, std::span<const char32_t> b) {
    bool digits = false;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i]) {
            digits = isAsciiDigit(a[i]);
            continue;
        }
        const bool al = isLetter(a[i]);
        const bool bl = isLetter(b[i]);
        if (al && bl) return a[i] < b[i];
        if (al || bl) return digits ? al : bl;
        std::uint64_t an = 0;
        std::uint64_t bn = 0;
        if (a[i] == '0' || b[i] == '0') {
            for (std::size_t j = i; j-- > 0 && isAsciiDigit(a[j]);) {
                if (a[j] != '0') {
                    an = 1;
                    bn = 1;
                    break;
                }
            }
        }
        std::size_t ai = i;
        std::size_t bi = i;
        // Wrapping like the fixed-width arithmetic the order was defined with.
        for (; ai < a.size() && isAsciiDigit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
        for (; bi < b.size() && isAsciiDigit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
        if (an != bn) return static_cast<std::int64_t>(an) < static_cast<std::int64_t>(bn);
        if (ai != bi) return ai < bi;
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    return naturalLessRunes(runes(a), runes(b));
}

}  // namespace boxwarden::config
