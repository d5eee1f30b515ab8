/*
 * Picks and writes the YAML spelling of a string so that reading it back yields the same string.
 * chooseStyle runs analyze, a single pass over the runes that records where spaces, breaks,
 * indicators and unprintable characters fall, and turns those flags into the styles each allows.
 * It then uses readsAsNonString to force double quotes on text that another type could claim. The
 * append functions write the chosen style, and appendLiteral depends on chooseStyle picking
 * Literal only for text with a line feed.
 */
#include "config/scalar_style.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/scalar.h"

namespace boxwarden::config::yaml {
namespace {

constexpr char32_t kNextLine = 0x85;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;
constexpr char32_t kByteOrderMark = 0xFEFF;

bool isBreak(char32_t r) {
    return r == '\n' || r == '\r' || r == kNextLine || r == kLineSeparator ||
           r == kParagraphSeparator;
}

// True at the end of the text, or before a blank, a NUL or a line break; this decides whether ':',
// '?' or '-' acts as an indicator.
bool isBlankOrEnd(std::string_view s, std::size_t at) {
    if (at >= s.size()) return true;
    const char32_t r = decodeRune(s.substr(at)).rune;
    return r == ' ' || r == '\t' || r == 0 || isBreak(r);
}

// The characters that YAML writers put into a document as they are: the line
// feed, ASCII but its controls, and the rest of the Basic Multilingual Plane
// but the C1 controls, surrogates, the byte order mark and U+FFFE/U+FFFF.
bool isPrintable(char32_t r) {
    if (r == '\n') return true;
    // Tab and DEL are therefore not printable, and runes above U+FFFD fail the final test, so any
    // of them forces double quotes with escapes.
    if (r < 0x80) return r >= 0x20 && r <= 0x7E;
    if (r < 0xA0) return false;
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    if (r == kByteOrderMark || r == 0xFFFE || r == 0xFFFF) return false;
    return r <= 0xFFFD;
}

bool isIndicator(char c) {
    return std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos;
}

struct Analysis {
    bool plainAllowed = true;
    bool singleAllowed = true;
    bool blockAllowed = true;
    bool otherBreaks = false;  // a line break other than the line feed
};

Analysis analyze(std::string_view s) {
    bool blockIndicators = s.starts_with("---") || s.starts_with("...");
    bool special = false, lineBreaks = false;
    bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
    bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
    bool otherBreaks = false;
    // True before the first rune, as at the start of a line.
    bool precededByWhitespace = true;
    for (std::size_t i = 0; i < s.size();) {
        const DecodedRune d = decodeRune(s.substr(i));
        const char32_t r = d.rune;
        const bool first = i == 0;
        const bool last = i + d.size == s.size();
        const bool followedByWhitespace = isBlankOrEnd(s, i + d.size);
        if (first) {
            // Any indicator in first place, such as "&" or "'", rules out plain style. '?', ':'
            // and '-' do so only when a blank or the end follows, so "-x" can stay plain but "- x"
            // and "-" cannot.
            if (r < 0x80 && isIndicator(static_cast<char>(r))) blockIndicators = true;
            if ((r == '?' || r == ':' || r == '-') && followedByWhitespace) blockIndicators = true;
        } else {
            // Inside the text, ": " or a final ":" would start a mapping and " #" a comment.
            if (r == ':' && followedByWhitespace) blockIndicators = true;
            if (r == '#' && precededByWhitespace) blockIndicators = true;
        }
        if (!isPrintable(r)) special = true;
        if (isBreak(r)) {
            lineBreaks = true;
            if (r != '\n') otherBreaks = true;
        }
        // Tracks neighbours: a break before a space sets breakSpace, and a space before a break
        // sets spaceBreak; both limit the styles below.
        if (r == ' ') {
            leadingSpace |= first;
            trailingSpace |= last;
            breakSpace |= previousBreak;
            previousSpace = true;
            previousBreak = false;
        } else if (isBreak(r)) {
            leadingBreak |= first;
            trailingBreak |= last;
            spaceBreak |= previousSpace;
            previousSpace = false;
            previousBreak = true;
        } else {
            previousSpace = previousBreak = false;
        }
        precededByWhitespace = r == ' ' || r == '\t' || isBreak(r);
        i += d.size;
    }
    Analysis a;
    a.otherBreaks = otherBreaks;
    if (leadingSpace || leadingBreak || trailingSpace || trailingBreak || lineBreaks ||
        blockIndicators)
        a.plainAllowed = false;
    if (trailingSpace) a.blockAllowed = false;
    if (breakSpace) a.plainAllowed = a.singleAllowed = false;
    // A tab, CR or other unprintable rune sets special, which leaves only double quotes with
    // escapes.
    if (spaceBreak || special) a.plainAllowed = a.singleAllowed = a.blockAllowed = false;
    // Quoted line breaks fold into spaces when read back, and the lesser-known
    // breaks are easily mangled elsewhere: escape them.
    if (lineBreaks) a.singleAllowed = false;
    return a;
}

}  // namespace

Style chooseStyle(std::string_view text, bool isKey) {
    const Analysis a = analyze(text);
    // Text with a line feed becomes a literal block when it is a value, analyze allows it and it
    // has no CR, NEL or separators; otherwise it goes in double quotes with \n escapes. "a\nb" as
    // a value gives Literal, and "a\tb\n" gives DoubleQuoted.
    if (text.find('\n') != std::string_view::npos) {
        return !isKey && a.blockAllowed && !a.otherBreaks ? Style::Literal : Style::DoubleQuoted;
    }
    // Checked before the plain test: "" (null), "yes", "0x1F" and "12:30" would read as other
    // types, so they get double quotes even where plain is allowed.
    if (readsAsNonString(text) || text == "<<") return Style::DoubleQuoted;
    if (a.plainAllowed) return Style::Plain;
    // For example, "a: b" cannot be plain but can be written as 'a: b'.
    if (a.singleAllowed) return Style::SingleQuoted;
    return Style::DoubleQuoted;
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        const char32_t r = d.rune;
        // Printable runes other than breaks, quotes and backslashes are copied as their original
        // bytes; a line feed is printable but is still escaped as \n.
        if (isPrintable(r) && !isBreak(r) && r != '"' && r != '\\') {
            out.append(s.substr(0, d.size));
        } else {
            switch (r) {
                case 0:
                    out += "\\0";
                    break;
                case 0x07:
                    out += "\\a";
                    break;
                case 0x08:
                    out += "\\b";
                    break;
                case 0x09:
                    out += "\\t";
                    break;
                case 0x0A:
                    out += "\\n";
                    break;
                case 0x0B:
                    out += "\\v";
                    break;
                case 0x0C:
                    out += "\\f";
                    break;
                case 0x0D:
                    out += "\\r";
                    break;
                case 0x1B:
                    out += "\\e";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case kNextLine:
                    out += "\\N";
                    break;
                case kLineSeparator:
                    out += "\\L";
                    break;
                case kParagraphSeparator:
                    out += "\\P";
                    break;
                default:
                    if (r <= 0xFF)
                        out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
                    else if (r <= 0xFFFF)
                        out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
                    else
                        out += fmt::format("\\U{:08X}", static_cast<unsigned>(r));
            }
        }
        s.remove_prefix(d.size);
    }
    out.push_back('"');
}

void appendSingleQuoted(std::string& out, std::string_view s) {
    out.push_back('\'');
    // Doubling each quote is the only escape single quotes have: "it's" becomes 'it''s'. Working
    // byte by byte is enough, since no UTF-8 multi-byte sequence contains that byte.
    for (char c : s) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
}

void appendLiteral(std::string& out, std::string_view s, int parentColumn, int contentColumn) {
    out.push_back('|');
    // Reads s.front(), so the text must not be empty. A leading space or break needs an explicit
    // indent: a parent at column 8 with content at column 12 gives "|4".
    if (s.front() == ' ' || s.front() == '\n') out += std::to_string(contentColumn - parentColumn);
    // Clip keeps exactly one final line break; strip (-) and keep (+) say
    // when there are none or more.
    if (s.back() != '\n') {
        out.push_back('-');
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
        out.push_back('+');
    }
    out.push_back('\n');
    bool lineStart = true;
    for (char c : s) {
        if (c == '\n') {
            out.push_back('\n');
            lineStart = true;
            continue;
        }
        // Empty lines get no indentation, because a break leaves lineStart set and the next break
        // writes only '\n'.
        if (lineStart) out.append(static_cast<std::size_t>(contentColumn), ' ');
        out.push_back(c);
        lineStart = false;
    }
    // Ends the last line when the text itself did not; the "-" indicator already records that the
    // text had no final break.
    if (!lineStart) out.push_back('\n');
}

}  // namespace boxwarden::config::yaml
