/*
 * Checks how a Time prints in RFC 3339 form as UTC with nine fixed fraction digits, as UTC with
 * the fraction trimmed, and as local time. It also checks which strings parseRFC3339 accepts or
 * rejects, and that each printed form parses back to the same Time. The local tests change the
 * process-wide TZ variable and must call tzset after each change. They restore TZ at the end.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace boxwarden;

TEST(Time, Formats) {
    struct Case {
        Time t;
        std::string fixed, trimmed;
    };
    // The trimmed form drops trailing zeros and drops the whole fraction when it is zero, so
    // 123456000 ns prints as .123456. Seconds -1 with 500000000 ns is half a second before the
    // epoch, 23:59:59.5 on 1969-12-31. The zero Time() prints as year 1.
    const Case cases[] = {
        {Time::fromUnix(1792363297, 123456000), "2026-10-18T22:41:37.123456000Z",
         "2026-10-18T22:41:37.123456Z"},
        {Time::fromUnix(1792363297, 0), "2026-10-18T22:41:37.000000000Z", "2026-10-18T22:41:37Z"},
        {Time::fromUnix(1792363297, 100), "2026-10-18T22:41:37.000000100Z",
         "2026-10-18T22:41:37.0000001Z"},
        {Time::fromUnix(0, 999999999), "1970-01-01T00:00:00.999999999Z",
         "1970-01-01T00:00:00.999999999Z"},
        {Time::fromUnix(-1, 500000000), "1969-12-31T23:59:59.500000000Z", "1969-12-31T23:59:59.5Z"},
        {Time::fromUnix(951782400, 0), "2000-02-29T00:00:00.000000000Z", "2000-02-29T00:00:00Z"},
        {Time(), "0001-01-01T00:00:00.000000000Z", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatUTCFixed(c.t), c.fixed);
        EXPECT_EQ(formatUTC(c.t), c.trimmed);
    }
    EXPECT_TRUE(Time().isZero());
}

TEST(Time, LocalForm) {
    const Time t = Time::fromUnix(1792363297, 120000000);
    setenv("TZ", "UTC", 1);
    tzset();
    // A zero offset prints as Z, and 120000000 ns trims to .12.
    EXPECT_EQ(formatLocal(t), "2026-10-18T22:41:37.12Z");
    setenv("TZ", "Europe/Berlin", 1);  // summer time in October: +02:00
    tzset();
    // Berlin was not at UTC in 1970, so a Z here means the zone was not applied and the Berlin
    // expectation is skipped.
    if (formatLocal(Time::fromUnix(0)) != "1970-01-01T00:00:00Z") {
        EXPECT_EQ(formatLocal(t), "2026-10-19T00:41:37.12+02:00");
    }
    // A POSIX TZ string with offset -03:30: 22:41:37 UTC minus 3h30 gives 19:11:37 local.
    setenv("TZ", "<-0330>3:30", 1);
    tzset();
    EXPECT_EQ(formatLocal(t), "2026-10-18T19:11:37.12-03:30");
    unsetenv("TZ");
    tzset();
}

TEST(Time, Parse) {
    struct Case {
        std::string text;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    // The parser accepts a lowercase t and z and drops fraction digits past the ninth. It
    // subtracts offsets, so 00:41:37+02:00 becomes 22:41:37Z.
    const Case good[] = {
        {"2026-10-18T22:41:37Z", 1792363297, 0},
        {"2026-10-18T22:41:37.123456Z", 1792363297, 123456000},
        {"2026-10-18t22:41:37.123456789z", 1792363297, 123456789},
        {"2026-10-18T22:41:37.1234567891Z", 1792363297, 123456789},  // digits past nine dropped
        {"2026-10-19T00:41:37+02:00", 1792363297, 0},
        {"2026-10-18T19:11:37.5-03:30", 1792363297, 500000000},
        {"0001-01-01T00:00:00Z", -62135596800, 0},
        {"2024-02-29T12:00:00Z", 1709208000, 0},
    };
    for (const auto& c : good) {
        auto t = parseRFC3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->unixSeconds(), c.seconds) << c.text;
        EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    }
    // The rejected strings have a missing time or zone, a space separator, an empty fraction,
    // out-of-range fields, a non-leap Feb 29, an offset without a colon, trailing text, a
    // two-digit year, or an offset of 24:00.
    const char* bad[] = {
        "",
        "2026-10-18",
        "2026-10-18 22:41:37Z",
        "2026-10-18T22:41:37",
        "2026-10-18T22:41:37.Z",
        "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z",
        "2026-10-18T24:00:00Z",
        "2026-10-18T22:41:60Z",
        "2026-10-18T22:41:37+0200",
        "2026-10-18T22:41:37Zjunk",
        "26-10-18T22:41:37Z",
        "2026-10-18T22:41:37+24:00",
    };
    for (const char* text : bad) {
        auto t = parseRFC3339(text);
        EXPECT_FALSE(t) << text;
        if (!t) {
            // Every parse failure carries the "parsing time" phrase in its message.
            EXPECT_NE(t.error().message().find("parsing time"), std::string::npos);
        }
    }
}

TEST(Time, RoundTrip) {
    // The range runs from the start of year 1 to the last second of year 9999. With nanos from 0
    // to 999999999, every format must parse back to an equal Time.
    for (std::int64_t s : {std::int64_t{-62135596800}, std::int64_t{0}, std::int64_t{1792363297},
                           std::int64_t{253402300799}}) {
        for (std::int32_t ns : {0, 1, 10, 999999999}) {
            const Time t = Time::fromUnix(s, ns);
            EXPECT_EQ(parseRFC3339(formatUTC(t)).value(), t);
            EXPECT_EQ(parseRFC3339(formatUTCFixed(t)).value(), t);
            EXPECT_EQ(parseRFC3339(formatLocal(t)).value(), t);
        }
    }
}

}  // namespace
