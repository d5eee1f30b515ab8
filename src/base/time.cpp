/*
 * Time keeps whole Unix seconds plus a nanosecond part kept in [0, 1e9). The formatters turn the
 * seconds into a civil date with civilFromSeconds, print it through dateTime, then add a fraction
 * and a zone. parseRFC3339 goes the other way: it checks each field, converts the date with
 * daysFromCivil and subtracts the zone offset to reach UTC.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"

namespace boxwarden {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe
    // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // C++ division truncates toward zero, so a negative time is moved down a day: seconds -1 gives
    // days -1 and rem 86399, which is 1969-12-31T23:59:59.
    if (rem < 0) rem += 86400, --days;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    return {y,
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem / 60 % 60),
            static_cast<unsigned>(rem % 60)};
}

std::string trimmedFraction(std::int32_t nanos) {
    if (nanos == 0) return {};
    // Expects nanos in [0, 1e9), as Time keeps it; 500000000 gives ".500000000", which is trimmed
    // to ".5".
    std::string digits = fmt::format(".{:09d}", nanos);
    while (digits.back() == '0') digits.pop_back();
    return digits;
}

// Writes `v` as exactly `width` decimal digits ending before `end`.
void putDigits(char* end, std::uint64_t v, int width) {
    // Digits are written from the last position backward, so short values get leading zeros (7
    // with width 2 gives "07") and digits beyond width are dropped.
    for (int k = 0; k < width; ++k, v /= 10) *--end = static_cast<char>('0' + v % 10);
}

std::string dateTime(std::int64_t seconds) {
    const Civil c = civilFromSeconds(seconds);
    // Written by hand for the years of four digits: the store formats one
    // time for every row it takes.
    if (c.year >= 0 && c.year <= 9999) {
        char buf[] = "0000-00-00T00:00:00";
        putDigits(buf + 4, static_cast<std::uint64_t>(c.year), 4);
        putDigits(buf + 7, c.month, 2);
        putDigits(buf + 10, c.day, 2);
        putDigits(buf + 13, c.hour, 2);
        putDigits(buf + 16, c.minute, 2);
        putDigits(buf + 19, c.second, 2);
        return std::string(buf, sizeof buf - 1);
    }
    // Years outside 0 to 9999, negative ones included, go through fmt so that no digit is lost.
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

}  // namespace

Time Time::now() {
    return fromSystem(std::chrono::system_clock::now());
}

Time Time::fromUnix(std::int64_t seconds, std::int32_t nanos) {
    Time t;
    seconds += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    // Example: (5, -1) keeps seconds at 5 after the division, then nanos -1 becomes 999999999 and
    // seconds becomes 4.
    if (nanos < 0) nanos += 1'000'000'000, --seconds;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return fromUnix(ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000));
}

std::int64_t Time::unixNanos() const {
    // Seconds beyond this, about 292 years on either side of 1970, would overflow the
    // multiplication, so the result is clamped to the int64 limits.
    constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
    if (seconds_ > limit) return INT64_MAX;
    if (seconds_ < -limit) return INT64_MIN;
    return seconds_ * 1'000'000'000 + nanos_;
}

std::string formatUTCFixed(Time t) {
    std::string out = dateTime(t.unixSeconds());
    char fraction[] = ".000000000Z";
    // Unlike formatUTC, this always writes nine fraction digits, so every result for years 0000 to
    // 9999 has the same length.
    putDigits(fraction + 10, static_cast<std::uint64_t>(t.nanos()), 9);
    return out.append(fraction, sizeof fraction - 1);
}

std::string formatUTC(Time t) {
    return dateTime(t.unixSeconds()) + trimmedFraction(t.nanos()) + "Z";
}

std::string formatLocal(Time t) {
    std::tm tm{};
    const time_t secs = static_cast<time_t>(t.unixSeconds());
    long offset = 0;
    // tm_gmtoff is the zone's offset east of UTC in seconds, and adding it before dateTime prints
    // the wall-clock time; if localtime_r fails, the offset stays 0 and the time is shown as UTC.
    if (localtime_r(&secs, &tm) != nullptr) offset = tm.tm_gmtoff;
    std::string out = dateTime(t.unixSeconds() + offset) + trimmedFraction(t.nanos());
    if (offset == 0) return out + "Z";
    const char sign = offset < 0 ? '-' : '+';
    const long abs = offset < 0 ? -offset : offset;
    // Example: an offset of 19800 prints +05:30, and -12600 prints -03:30.
    return out + fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

Result<Time> parseRFC3339(std::string_view text) {
    auto bad = [&] { return fail("parsing time {}: not an RFC 3339 date-time", quote(text)); };
    std::size_t i = 0;
    auto number = [&](std::size_t width, int& out) {
        if (i + width > text.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = text[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += width;
        return true;
    };
    auto literal = [&](char c) {
        if (i < text.size() && text[i] == c) return ++i, true;
        return false;
    };
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day))
        return bad();
    if (!literal('T') && !literal('t')) return bad();
    if (!number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
        !number(2, second)) {
        return bad();
    }
    std::int32_t nanos = 0;
    if (literal('.')) {
        std::size_t digits = 0;
        // Digits after the ninth are read but dropped, which truncates the fraction to
        // nanoseconds.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
            ++digits, ++i;
        }
        if (digits == 0) return bad();
        // Scales a short fraction up: ".5" reads as 5, then becomes 500000000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    int offset = 0;
    if (literal('Z') || literal('z')) {
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        const int sign = text[i++] == '-' ? -1 : 1;
        int oh, om;
        if (!number(2, oh) || !literal(':') || !number(2, om) || oh > 23 || om > 59) return bad();
        // A positive offset means local time is ahead of UTC, so it is subtracted below:
        // 12:00+02:00 becomes 10:00Z.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return bad();
    }
    if (i != text.size()) return bad();

    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12) return bad();
    const int monthDays = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
    // Checked only after the whole syntax has matched; second 60 (a leap second) is rejected, and
    // February has 29 days only in leap years such as 2000, not 1900.
    if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59) return bad();

    const std::int64_t seconds =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    return Time::fromUnix(seconds, nanos);
}

}  // namespace boxwarden
