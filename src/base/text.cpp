/*
 * UTF-8 text helpers built on decodeRune: quote, escapeControls and padRight walk a string one
 * decoded character at a time, copy valid characters they keep as their original bytes and escape
 * the rest through appendEscape. isPrint classifies code points by a binary search of kPrintable.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace boxwarden {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/printable.inc"
};

}  // namespace

DecodedRune decodeRune(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    const DecodedRune invalid{kRuneError, 1};
    std::size_t need;
    char32_t rune, min;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and up are rejected here, since they can only begin overlong
    // or out-of-range forms. Example: C3 A9 gives rune 0x03, then (0x03 << 6) | 0x29 = U+00E9,
    // size 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, rune = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, rune = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, rune = b0 & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of s counts as one invalid byte.
    if (s.size() <= need) return invalid;
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return invalid;
        rune = (rune << 6) | (b & 0x3F);
    }
    // min rejects overlong forms that the lead byte alone cannot catch, such as E0 80 80; the
    // other checks reject values past U+10FFFF and surrogates.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
    return {rune, need + 1};
}

void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isPrint(char32_t rune) {
    if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
    // upper_bound finds the first range that starts above rune, so only the range before it can
    // hold rune; this needs kPrintable sorted by lo.
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                               [](char32_t r, const Range& range) { return r < range.lo; });
    return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

namespace {

// Appends the escape that quote() writes for a character it does not print.
void appendEscape(std::string& out, char32_t r) {
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
    }
    if (r < ' ' || r == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
}

// Characters that a terminal may act on rather than show, or that end a line.
bool isControl(char32_t r) {
    return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        if (!d.valid()) {
            // An invalid byte is escaped on its own and decoding resumes at the next byte, so one
            // bad byte never swallows the valid text after it.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
        } else if (d.rune == '"' || d.rune == '\\') {
            out += '\\';
            out += static_cast<char>(d.rune);
        } else if (isPrint(d.rune)) {
            out.append(s.substr(0, d.size));
        } else {
            appendEscape(out, d.rune);
        }
        s.remove_prefix(d.size);
    }
    out += '"';
    return out;
}

std::string escapeControls(std::string_view s) {
    // A string of printable ASCII only is returned as a copy, without decoding.
    const bool plain =
        std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (plain) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        if (!d.valid()) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
        } else if (isControl(d.rune)) {
            appendEscape(out, d.rune);
        } else {
            out.append(s.substr(0, d.size));
        }
        s.remove_prefix(d.size);
    }
    return out;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string padRight(std::string_view text, std::size_t width) {
    std::size_t runes = 0;
    // Counting stops at width, so long text is not walked to its end, and each invalid byte counts
    // as one character. Example: "héllo" with width 8 counts 5 and adds 3 spaces.
    for (std::string_view rest = text; !rest.empty() && runes < width; ++runes) {
        rest.remove_prefix(decodeRune(rest).size);
    }
    std::string out(text);
    if (runes < width) out.append(width - runes, ' ');
    return out;
}

}  // namespace boxwarden
