/*
 * Decides what YAML readers make of a plain scalar's text, using hand-written matchers, one per
 * form. resolvePlain tries the forms in a fixed order and returns the first that matches: a
 * first-character filter, null and boolean words, the merge key, special floats, timestamps, then
 * integers and decimal floats once underscores are removed. readsAsNonString adds the looser forms
 * older readers accept, such as yes/no words, base-60 numbers and integers of any size. parseInt
 * and resolvePlain share parseIntForm, so text resolved as Int is parsed by the same rules. No
 * state is kept between calls.
 */
#include "config/scalar.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "base/text.h"

namespace boxwarden::config::yaml {
namespace {

bool isSign(char c) {
    return c == '+' || c == '-';
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool isNullWord(std::string_view t) {
    return oneOf(t, {"", "~", "null", "Null", "NULL"});
}

bool isBoolWord(std::string_view t) {
    return oneOf(t, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

bool isOldBoolWord(std::string_view t) {
    return oneOf(t, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON",
                     "off", "Off", "OFF"});
}

bool isSpecialFloatWord(std::string_view t) {
    // A sign counts only when a dot follows it, so "-.inf" and "+.nan" match while "-inf" does
    // not.
    if (!t.empty() && isSign(t[0]) && t.size() > 1 && t[1] == '.') t.remove_prefix(1);
    return oneOf(t, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"});
}

// Removes every underscore wherever it stands: "1_000" becomes "1000" and "-_1" becomes "-1".
std::string withoutUnderscores(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// The length of the ASCII digit run starting at i; zero when i is at or past the end.
std::size_t digitRun(std::string_view t, std::size_t i) {
    std::size_t j = i;
    while (j < t.size() && isAsciiDigit(t[j])) ++j;
    return j - i;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isDecimalFloat(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && isSign(t[i])) ++i;
    if (i < t.size() && t[i] == '.') {
        const std::size_t n = digitRun(t, i + 1);
        if (n == 0) return false;
        i += 1 + n;
    } else {
        const std::size_t n = digitRun(t, i);
        if (n == 0) return false;
        i += n;
        // The dot after an integer part may have no digits, so "1." and "1.e5" pass, while a lone
        // "." fails above for want of digits.
        if (i < t.size() && t[i] == '.') i += 1 + digitRun(t, i + 1);
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && isSign(t[i])) ++i;
        const std::size_t n = digitRun(t, i);
        if (n == 0) return false;
        i += n;
    }
    // Leftover text, such as the "x" in "1.5x", makes the whole text fail.
    return i == t.size();
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is at least any base, so a non-digit fails the d >= base test in every caller.
    return 99;
}

// The base and the digits of an integer's body after its sign, or base 0.
std::pair<int, std::string_view> integerBody(std::string_view body) {
    // For example, "0x1F" gives (16, "1F") and "017" gives (8, "17"), while "0" and "17" stay base
    // 10 unchanged.
    if (body.size() > 1 && body[0] == '0') {
        switch (body[1]) {
            case 'x':
            case 'X':
                return {16, body.substr(2)};
            case 'o':
            case 'O':
                return {8, body.substr(2)};
            case 'b':
            case 'B':
                return {2, body.substr(2)};
            default:
                return {8, body.substr(1)};
        }
    }
    return {10, body};
}

enum class IntParse { NotInt, Fits, TooBig };

// The integer forms of a resolving reader, without underscores: a sign, then
// decimal, "0x", "0o", "0b", or "0" followed by octal digits.
IntParse parseIntForm(std::string_view t, std::int64_t& out) {
    bool negative = false;
    if (!t.empty() && isSign(t[0])) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return IntParse::NotInt;
    auto [base, digits] = integerBody(t);
    // Only a bare prefix such as "0x" leaves no digits, and it is not an integer.
    if (digits.empty()) return t == "0" ? (out = 0, IntParse::Fits) : IntParse::NotInt;
    unsigned __int128 value = 0;
    bool tooBig = false;
    for (char c : digits) {
        const int d = digitValue(c);
        // Digits are still checked after an overflow, so a bad digit makes the text NotInt rather
        // than TooBig.
        if (d >= base) return IntParse::NotInt;
        // Accumulation stops once the value passes 2^64, which keeps it small enough that no
        // further step can wrap the 128-bit value.
        if (!tooBig) {
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            tooBig = value > (static_cast<unsigned __int128>(1) << 64);
        }
    }
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // A negative value may be one past INT64_MAX: "-9223372036854775808" is 2^63 and fits, while
    // the same digits without a sign are TooBig.
    if (tooBig || value > max + (negative ? 1 : 0)) return IntParse::TooBig;
    // Negating in unsigned arithmetic keeps 2^63 from overflowing a signed type; the conversion
    // then yields INT64_MIN.
    out = negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(value))
                   : static_cast<std::int64_t>(value);
    return IntParse::Fits;
}

// Counts at most `most` digits from i. Callers ask for one more than a field may hold so that a
// longer run is seen and rejected, as with 5 for a four-digit year.
std::size_t countDigits(std::string_view t, std::size_t i, std::size_t most) {
    std::size_t n = 0;
    while (i + n < t.size() && n < most && isAsciiDigit(t[i + n])) ++n;
    return n;
}

// YYYY-M-D, optionally followed by a time: "T", "t" or blanks, H:M:S, a
// fraction and a zone ("Z" or an offset), in the loosest of the readers' forms.
bool isTimestamp(std::string_view t) {
    if (countDigits(t, 0, 5) != 4 || t.size() < 5 || t[4] != '-') return false;
    std::size_t i = 5;
    std::size_t n = countDigits(t, i, 3);
    // The bounds test comes before t[i + n], so text that ends right after the month is rejected
    // rather than read past.
    if (n < 1 || n > 2 || i + n >= t.size() || t[i + n] != '-') return false;
    i += n + 1;
    n = countDigits(t, i, 3);
    if (n < 1 || n > 2) return false;
    i += n;
    if (i == t.size()) return true;
    if (t[i] == 'T' || t[i] == 't') {
        ++i;
    } else if (t[i] == ' ' || t[i] == '\t') {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    } else {
        return false;
    }
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= t.size() || t[i] != ':') return false;
            ++i;
        }
        n = countDigits(t, i, 3);
        if (n < 1 || n > 2) return false;
        i += n;
    }
    // The fraction may have no digits after its dot, as in "2001-12-14 21:59:43.".
    if (i < t.size() && t[i] == '.') i += 1 + digitRun(t, i + 1);
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i == t.size()) return true;
    // For example, "2001-12-14t21:59:43.10-05:00" passes: the date, "t", three time parts, the
    // fraction, then a sign, the zone hour and two zone-minute digits.
    if (t[i] == 'Z') return i + 1 == t.size();
    if (!isSign(t[i])) return false;
    ++i;
    n = countDigits(t, i, 3);
    if (n < 1 || n > 2) return false;
    i += n;
    if (i == t.size()) return true;
    if (t[i] != ':') return false;
    // Zone minutes, when present, are exactly two digits and must end the text.
    return countDigits(t, i + 1, 3) == 2 && i + 3 == t.size();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool isBase60(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && isSign(t[i])) ++i;
    if (i >= t.size() || !isAsciiDigit(t[i])) return false;
    while (i < t.size() && (isAsciiDigit(t[i]) || t[i] == '_')) ++i;
    int groups = 0;
    while (i < t.size() && t[i] == ':') {
        const std::size_t n = countDigits(t, i + 1, 3);
        // Each group after a colon has one or two digits, and a two-digit group is at most 59:
        // "190:20:30" passes, "1:60" fails.
        if (n == 0 || n > 2 || (n == 2 && t[i + 1] > '5')) return false;
        i += 1 + n;
        ++groups;
    }
    // At least one colon group is needed, so plain "123" is left to the integer checks.
    if (groups == 0) return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && (isAsciiDigit(t[i]) || t[i] == '_')) ++i;
    }
    return i == t.size();
}

// Integer spellings of any size, with underscores anywhere after the first
// character (a sign may be followed by one).
bool looksLikeInteger(std::string_view t) {
    std::string_view body = t;
    const bool signed_ = !body.empty() && isSign(body[0]);
    if (signed_) body.remove_prefix(1);
    // Unsigned text must start with a digit; after a sign an underscore may come first, as in
    // "-_1".
    if (body.empty() || (!signed_ && !isAsciiDigit(body[0]))) return false;
    // Only the 0x, 0o and 0b prefixes put the digits two characters in. Leading-zero octal such as
    // "0777" starts one character in and is judged by the decimal test below.
    if (auto [base, digits] = integerBody(body); base != 10 && digits.data() == body.data() + 2) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [base](char c) {
            return c == '_' || digitValue(c) < base;
        });
    }
    // No value is computed, so a run of forty digits still counts as an integer.
    return std::any_of(body.begin(), body.end(), isAsciiDigit) &&
           std::all_of(body.begin(), body.end(),
                       [](char c) { return c == '_' || isAsciiDigit(c); });
}

}  // namespace

Resolved resolvePlain(std::string_view t) {
    // Only these first characters can begin anything but a string.
    if (!t.empty() &&
        std::string_view("0123456789+-.~<yYnNoOtTfF").find(t[0]) == std::string_view::npos) {
        return Resolved::Str;
    }
    // Empty text is a null word, which also keeps t[0] below in range.
    if (isNullWord(t)) return Resolved::Null;
    if (isBoolWord(t)) return Resolved::Bool;
    if (t == "<<") return Resolved::Merge;
    const char first = t[0];
    // A leading dot can only start a special float or a fraction such as ".5"; "..." and ".x" stay
    // strings.
    if (first == '.') {
        if (isSpecialFloatWord(t)) return Resolved::Float;
        return isDecimalFloat(t) ? Resolved::Float : Resolved::Str;
    }
    // Signed special floats such as "-.inf" are caught here, since their first character is a
    // sign.
    if (isSpecialFloatWord(t)) return Resolved::Float;
    // From here on the first character is a digit or a sign. Words such as "yes" or "on" that
    // passed the first filter end up as strings.
    if (!isAsciiDigit(first) && !isSign(first)) return Resolved::Str;
    if (isTimestamp(t)) return Resolved::Timestamp;
    const std::string plain = withoutUnderscores(t);
    std::int64_t ignored = 0;
    // TooBig still counts as Int: the type does not depend on fitting 64 bits.
    if (parseIntForm(plain, ignored) != IntParse::NotInt) return Resolved::Int;
    if (isDecimalFloat(plain)) return Resolved::Float;
    return Resolved::Str;
}

// Str, and any value outside the enumerators, falls through to "!!str".
std::string_view tagOf(Resolved type) {
    switch (type) {
        case Resolved::Null:
            return "!!null";
        case Resolved::Bool:
            return "!!bool";
        case Resolved::Int:
            return "!!int";
        case Resolved::Float:
            return "!!float";
        case Resolved::Timestamp:
            return "!!timestamp";
        case Resolved::Merge:
            return "!!merge";
        case Resolved::Str:
            break;
    }
    return "!!str";
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t value = 0;
    // Both NotInt and TooBig give nullopt; "1_000" gives 1000 and "-0x10" gives -16.
    if (parseIntForm(withoutUnderscores(text), value) != IntParse::Fits) return std::nullopt;
    return value;
}

bool readsAsNonString(std::string_view t) {
    // Anything this decoder already reads as a non-string counts; the checks after it add the
    // older readers' forms that resolvePlain leaves as strings.
    if (resolvePlain(t) != Resolved::Str) return true;
    return isOldBoolWord(t) || isBase60(t) || looksLikeInteger(t) || isTimestamp(t);
}

}  // namespace boxwarden::config::yaml
