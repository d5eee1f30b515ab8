/*
 * Converts a definition's limits from text into integers: CPUs as billionths of a CPU, and memory
 * as bytes. Each conversion treats empty text as no limit and returns 0. Otherwise it parses and
 * range-checks the text, then either converts it or fails with a message that shows the text
 * abbreviated.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "config/abbreviate.h"
#include "config/config.h"

namespace boxwarden::config {
namespace {

constexpr double kMinCPU = 0.01;
// The CPU range is 0.01 to 1024 inclusive, so the largest limit is 1024e9 billionths, well within
// int64.
constexpr int kMaxCPU = 1024;
constexpr double kMinMemory = 6291456;                  // 6Mi
constexpr double kMemoryBound = 9223372036854775808.0;  // 2^63, never reached

// A decimal floating-point number: an optional sign, digits with an optional
// fraction (or a fraction alone), and an optional exponent.
bool parseDecimal(std::string_view text, double& out) {
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    // The sign is stripped before from_chars, which does not accept a leading '+', and is applied
    // afterwards.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view number = text.substr(i);
    std::size_t j = i, digits = 0;
    while (j < text.size() && isAsciiDigit(text[j])) ++j, ++digits;
    if (j < text.size() && text[j] == '.') {
        ++j;
        while (j < text.size() && isAsciiDigit(text[j])) ++j, ++digits;
    }
    // At least one digit is needed in the whole part or the fraction, so ".5" and "5." pass but
    // "." does not. An exponent needs digits too, so "1e" fails.
    if (digits == 0) return false;
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        ++j;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t exponent = 0;
        while (j < text.size() && isAsciiDigit(text[j])) ++j, ++exponent;
        if (exponent == 0) return false;
    }
    // Any trailing text, such as a unit, rejects the whole value.
    if (j != text.size()) return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    out = negative ? -value : value;
    return true;
}

struct Unit {
    std::string_view suffix;
    double factor;
};

constexpr Unit kUnits[] = {
    {"", 1},           {"K", 1e3},           {"M", 1e6},
    {"G", 1e9},        {"T", 1e12},          {"Ki", 1024.0},
    {"Mi", 1048576.0}, {"Gi", 1073741824.0}, {"Ti", 1099511627776.0},
};

}  // namespace

Result<std::int64_t> Limits::CPUNano() const {
    if (CPU.empty()) return 0;
    double cpus = 0;
    // Zero and negative numbers fail the lower bound.
    if (!parseDecimal(CPU, cpus) || !std::isfinite(cpus) || cpus < kMinCPU || cpus > kMaxCPU) {
        return fail("limits.cpu {}: want a number of CPUs between {} and {}, e.g. 2 or 0.5",
                    quote(abbreviate(CPU)), kMinCPU, kMaxCPU);
    }
    // For example, "0.5" gives 500000000. Rounding keeps a product that lands just below a whole
    // number from being cut down by one.
    return static_cast<std::int64_t>(std::round(cpus * 1e9));
}

Result<std::int64_t> Limits::MemoryBytes() const {
    if (Memory.empty()) return 0;
    auto bad = [this] {
        return fail("limits.memory {}: want an amount of at least 6Mi, e.g. 512Mi or 4Gi",
                    quote(abbreviate(Memory)));
    };
    // ^(\d+(?:\.\d+)?)([KMGT]i?)?$
    std::string_view text = Memory;
    std::size_t i = 0;
    while (i < text.size() && isAsciiDigit(text[i])) ++i;
    if (i == 0) return bad();
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = i + 1;
        std::size_t j = fraction;
        while (j < text.size() && isAsciiDigit(text[j])) ++j;
        if (j == fraction) return bad();
        i = j;
    }
    const std::string_view number = text.substr(0, i);
    const std::string_view suffix = text.substr(i);
    const Unit* unit = nullptr;
    // Suffixes are case-sensitive and matched whole: "512Mi" uses 1048576, "4G" uses 1e9, and no
    // suffix means bytes. "512mi" and "512MB" fail.
    for (const Unit& u : kUnits) {
        if (u.suffix == suffix) unit = &u;
    }
    if (unit == nullptr) return bad();
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return bad();
    const double bytes = value * unit->factor;
    // For example, "512Mi" is 536870912 bytes and "1.5Gi" is 1610612736. Amounts under 6Mi, such
    // as "5Mi", fail, and the upper bound keeps the cast below within int64.
    if (!std::isfinite(bytes) || bytes >= kMemoryBound || bytes < kMinMemory) return bad();
    // A fractional byte count is truncated, so "6291456.7" gives 6291456.
    return static_cast<std::int64_t>(bytes);
}

}  // namespace boxwarden::config
