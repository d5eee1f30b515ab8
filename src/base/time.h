// Points in time with nanosecond precision over the whole RFC 3339 range
// (years 0000 to 9999), and the three text forms the program writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden {

class Time {
  public:
    // The zero time, 0001-01-01T00:00:00Z: what an unreadable timestamp reads as.
    Time() = default;

    static Time now();
    static Time fromUnix(std::int64_t seconds, std::int32_t nanos = 0);
    static Time fromSystem(std::chrono::system_clock::time_point tp);

    bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
    std::int64_t unixSeconds() const { return seconds_; }
    std::int32_t nanos() const { return nanos_; }
    // Nanoseconds since 1970; saturates outside the range of 64 bits.
    std::int64_t unixNanos() const;

    auto operator<=>(const Time&) const = default;

  private:
    static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t seconds_ = kZeroSeconds;
    std::int32_t nanos_ = 0;  // 0 .. 999'999'999
};

// "2026-10-18T22:41:37.123456000Z": UTC, always nine fraction digits.
std::string formatUTCFixed(Time t);

// "2026-10-18T22:41:37.123456Z": UTC, trailing zeros of the fraction dropped,
// no fraction at all when it is zero.
std::string formatUTC(Time t);

// "2026-10-18T22:41:37.123456+02:00": local time with its offset ("Z" where
// the offset is zero), fraction trimmed as in formatUTC.
std::string formatLocal(Time t);

// Any RFC 3339 date-time: "T" or "t" separator, optional fraction of up to
// nine digits, "Z"/"z" or a numeric offset.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace boxwarden
