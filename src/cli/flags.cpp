/*
 * Implements the option parser. Each xxxVar call writes the default into the caller's variable at
 * once and registers a Flag whose set function stores parsed text through that pointer, so the
 * targets must outlive parsing. parse walks the arguments, splits each option into name and value,
 * finds its Flag and calls set. Any failure prints the message and the sorted option list and
 * yields an Exit status, which parseArgs turns into an exitWith error.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

#include "base/text.h"
#include "cli/commands.h"

namespace boxwarden::cli {

// The values are joined with commas, so an empty list gives empty text, which equals listVar's
// zero text and hides the default in the option list.
std::string StringList::str() const {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ',';
        out += v;
    }
    return out;
}

namespace {

std::optional<bool> parseBool(std::string_view s) {
    // Only these exact spellings are accepted; "yes" or "TRUE " is a parse error.
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

// Integers as a programmer writes them: optional sign, then decimal, 0x/0X
// hexadecimal, 0o/0O or leading-0 octal, or 0b/0B binary, with single
// underscores allowed between digits. Returns the reason on failure.
std::variant<std::int64_t, std::string> parseInt(std::string_view s) {
    const std::string parseError = "parse error";
    bool negative = false;
    // The sign is removed before the base prefix is read, so "-0x10" is -16.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    bool afterDigit = false;  // a base prefix counts as a digit before "_"
    // A leading 0 followed by any other character switches to octal, so "012" is 10 and "08"
    // fails; a lone "0" stays decimal.
    if (s.size() >= 2 && s[0] == '0') {
        // OR-ing with 0x20 lowercases an ASCII letter, so the prefixes X, O and B are accepted
        // too.
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
            // Setting afterDigit lets one underscore follow the prefix directly, as in "0x_ff".
            afterDigit = true;
        } else {
            base = 8;
        }
    }
    std::string digits;
    for (char c : s) {
        if (c == '_') {
            // Underscores must separate digits: "1__0" and "_1" fail here, and a trailing "1_"
            // fails below.
            if (!afterDigit) return parseError;
            afterDigit = false;
            continue;
        }
        digits += c;
        afterDigit = true;
    }
    // An empty input, a bare sign or a bare prefix such as "0x" leaves no digits and fails here.
    if (!afterDigit || digits.empty()) return parseError;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // from_chars stops at the first character that is not a digit of the base, so "12a", or "09"
    // in octal, ends early and is a parse error.
    if (end != digits.data() + digits.size()) return parseError;
    if (ec == std::errc::result_out_of_range) return std::string("value out of range");
    if (ec != std::errc()) return parseError;
    // The negative limit is one larger: -9223372036854775808 is accepted, while
    // +9223372036854775808 is out of range.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::string("value out of range");
    // 0 - magnitude wraps in unsigned arithmetic, so a magnitude of 2^63 converts to the minimum
    // int64 without a signed negation.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

}  // namespace

struct FlagSet::Flag {
    std::string name;
    std::string usage;
    std::string typeName;  // shown after the name in the option list
    std::string defText;   // the default as text
    // printUsage shows a default only when defText differs from this text, so a bool defaulting to
    // false or an int defaulting to 0 shows none.
    std::string zeroText;  // the text of the type's zero value
    bool isBool = false;
    bool quoteDefault = false;
    // Sets the value from text; returns the reason when the text is not accepted.
    std::function<std::optional<std::string>(const std::string&)> set;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_) {
        if (f->name == name) return f.get();
    }
    return nullptr;
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>(
        Flag{std::move(name), std::move(usage), "string", def, "", false, true, {}});
    f->set = [target](const std::string& v) -> std::optional<std::string> {
        *target = v;
        return std::nullopt;
    };
    flags_.push_back(std::move(f));
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>(Flag{
        std::move(name), std::move(usage), "", def ? "true" : "false", "false", true, false, {}});
    f->set = [target](const std::string& v) -> std::optional<std::string> {
        auto b = parseBool(v);
        if (!b) return "parse error";
        *target = *b;
        return std::nullopt;
    };
    flags_.push_back(std::move(f));
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>(
        Flag{std::move(name), std::move(usage), "int", std::to_string(def), "0", false, false, {}});
    f->set = [target](const std::string& v) -> std::optional<std::string> {
        auto parsed = parseInt(v);
        if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
        *target = std::get<std::int64_t>(parsed);
        return std::nullopt;
    };
    flags_.push_back(std::move(f));
}

void FlagSet::listVar(StringList* target, std::string name, std::string usage) {
    // The target is not reset: whatever it holds now becomes the default text, and each occurrence
    // appends after it.
    auto f = std::make_unique<Flag>(
        Flag{std::move(name), std::move(usage), "value", target->str(), "", false, false, {}});
    f->set = [target](const std::string& v) -> std::optional<std::string> {
        target->values.push_back(v);
        return std::nullopt;
    };
    flags_.push_back(std::move(f));
}

void FlagSet::printUsage(std::ostream& out) const {
    std::string text = fmt::format("Usage of {}:\n", name_);
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(f.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : sorted) {
        // For example, "  -d" is 4 characters and keeps its help on the same line, while "  -n
        // int" is 8 characters, so its help moves to a line of its own.
        std::string line = "  -" + f->name;
        if (!f->typeName.empty()) line += " " + f->typeName;
        // A one-letter boolean keeps its help text on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        for (char c : f->usage) {
            line += c;
            // Each newline in the help text is followed by the same indent, so help of several
            // lines stays aligned.
            if (c == '\n') line += "    \t";
        }
        if (f->defText != f->zeroText) {
            line += f->quoteDefault ? fmt::format(" (default {})", quote(f->defText))
                                    : fmt::format(" (default {})", f->defText);
        }
        text += line + "\n";
    }
    out << text << std::flush;
}

std::variant<std::vector<std::string>, FlagSet::Exit> FlagSet::parse(
    std::span<const std::string> args, std::ostream& err) {
    // Every failure writes the message and then the full option list, and it yields status 2.
    auto failure = [&](const std::string& message) -> Exit {
        err << message << '\n';
        printUsage(err);
        return Exit{2};
    };
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-", or any argument not starting with "-", is positional and ends option
        // parsing, even when options follow it.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // This rejects forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure("bad flag syntax: " + arg);
        ++i;

        std::optional<std::string> value;
        // The search starts at 1 because name[0] is known not to be '='; "-n=5" gives name n and
        // value 5, and "-f=" gives an empty value.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }

        Flag* flag = find(name);
        if (flag == nullptr) {
            // -h and -help are answered only when no flag of that name is registered, and they
            // yield status 0.
            if (name == "help" || name == "h") {
                printUsage(err);
                return Exit{0};
            }
            return failure("flag provided but not defined: -" + name);
        }
        // A bare boolean means true, and a boolean never takes the next argument, so in "-d false"
        // the word "false" is positional.
        if (flag->isBool && !value) value = "true";
        if (!value) {
            if (i >= args.size()) return failure("flag needs an argument: -" + name);
            // A non-boolean takes the next argument even when it starts with '-', so "-f -x" sets
            // f to "-x".
            value = args[i++];
        }
        if (auto reason = flag->set(*value)) {
            return failure(
                fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, *reason));
        }
    }
    // i points past the options and any "--", so the remaining arguments are returned as given.
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

Result<std::vector<std::string>> FlagSet::parseArgs(std::span<const std::string> args) {
    auto outcome = parse(args, std::cerr);
    // The message and option list have already been printed; the status travels up as an exitWith
    // error.
    if (auto* exit = std::get_if<Exit>(&outcome)) return Unexpected(exitWith(exit->status));
    return std::get<std::vector<std::string>>(std::move(outcome));
}

}  // namespace boxwarden::cli
