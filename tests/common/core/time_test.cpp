/*
 * Exercises the time helpers: strict RFC 3339 parsing to epoch seconds, a reader that gives zero
 * on failure, exact local wall-time parsing, wall-time to instant conversion across
 * daylight-saving changes, and UTC and zone-offset formatting. Tests whose results depend on the
 * local zone set it with TzGuard for their scope. The clock tests compare readings against each
 * other within a tolerance of two seconds.
 */
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/core/time.hpp"
#include "support/guards.hpp"

using namespace common::core::time;

using testsupport::TzGuard;

// Offsets are subtracted to reach UTC, so 01:00-07:00 and 13:30+05:30 both land on 08:00Z.
// Fractions are dropped, a lowercase t or z and a space separator are accepted, and the offset
// needs a colon and hours below 24.
TEST(ParseRfc3339, InstantsWithAnOffsetOnly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-05-20T08:00:00Z", 1779264000},
        {"2026-05-20T01:00:00-07:00", 1779264000},
        {"2026-05-20T13:30:00+05:30", 1779264000},
        {"2026-05-20T08:00:00.987654Z", 1779264000},
        {"2026-05-20t08:00:00z", 1779264000},
        {"2026-05-20 08:00:00Z", 1779264000},
        {"2016-12-31T23:59:60Z", 1483228799},  // a leap second reads as the second before it
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        {"", std::nullopt},
        {"not-a-timestamp", std::nullopt},
        {"2026-05-20", std::nullopt},
        {"2026-05-20T08:00:00", std::nullopt},  // no offset
        {"2026-05-20T08:00:00Zjunk", std::nullopt},
        {"2026-05-20_08:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-05-20T24:00:00Z", std::nullopt},
        {"2026-05-20T08:00:61Z", std::nullopt},
        {"2026-05-20T08:00:00.Z", std::nullopt},
        {"2026-05-20T08:00:00+0700", std::nullopt},
        {"2026-05-20T08:00:00+24:00", std::nullopt},
        {"26-05-20T08:00:00Z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
    auto now = now_secs();
    ASSERT_TRUE(now);
    // Round trip: the current UTC text must parse back to within two seconds of now_secs.
    EXPECT_LT(std::abs(*parse_rfc3339(now_iso_utc()) - *now), 2);
}

// The roster's names: the current UTC text and its reader, 0 for anything else.
TEST(IsoToEpoch, ReadsRfc3339AndGivesZeroForTheRest) {
    struct Case {
        const char* text;
        std::int64_t want;
    } cases[] = {
        {"2026-05-20T08:00:00Z", 1779264000},
        {"2026-05-20T13:30:00.5+05:30", 1779264000},
        {"1969-12-31T23:59:59Z", -1},
        {"", 0},
        {"not-a-timestamp", 0},
        {"2026-05-20T08:00:00", 0},
        {"2026-05-20 08:00:00 PT", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(iso_to_epoch(c.text), c.want) << c.text;
    const std::string now = current_iso_utc();
    // Twenty characters is the fixed YYYY-MM-DDTHH:MM:SSZ form, with no fraction.
    EXPECT_EQ(now.size(), 20u);
    EXPECT_TRUE(now.ends_with('Z'));
    EXPECT_LT(std::abs(iso_to_epoch(now) - now_epoch_secs()), 2);
}

TEST(ParseWallTime, OnlyTheExactLocalForm) {
    auto w = parse_wall_time("2026-03-29T15:30:00");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->year, 2026);
    EXPECT_EQ(w->day, 29);
    EXPECT_EQ(w->second, 0);
    // Rejected: a space or lowercase separator, second 60, a day the month lacks, a trailing zone,
    // and a missing seconds field.
    for (const char* bad : {"2026-03-29 15:30:00", "2026-03-29t15:30:00", "2026-03-29T15:30:60", "2026-02-30T10:00:00",
                            "2026-03-29T15:30:00Z", "2026-03-29T15:30"})
        EXPECT_FALSE(parse_wall_time(bad)) << bad;
}

TEST(LocalInstants, NoneOrTwoAroundClockChanges) {
    TzGuard tz("America/New_York");
    EXPECT_EQ(local_instants(*parse_wall_time("2026-03-29T11:30:00")), (std::vector<std::int64_t>{1774798200}));
    // In New York, 02:30 on this day falls in the spring-forward gap, so no instant has it; 01:30
    // on 2026-11-01 happens twice when the clocks fall back.
    EXPECT_TRUE(local_instants(*parse_wall_time("2026-03-08T02:30:00")).empty());
    EXPECT_EQ(local_instants(*parse_wall_time("2026-11-01T01:30:00")).size(), 2u);
}

TEST(IsoUtc, FourDigitYearsOnly) {
    EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_utc(1779264000), "2026-05-20T08:00:00Z");
    EXPECT_EQ(iso_utc(-1), "1969-12-31T23:59:59Z");
    // The accepted range is exactly the years 0000 through 9999; one second past either end gives
    // no text.
    EXPECT_EQ(iso_utc(-62167219200), "0000-01-01T00:00:00Z");
    EXPECT_EQ(iso_utc(253402300799), "9999-12-31T23:59:59Z");
    EXPECT_FALSE(iso_utc(-62167219201));
    EXPECT_FALSE(iso_utc(253402300800));
    EXPECT_FALSE(iso_utc(INT64_MAX));
    EXPECT_FALSE(iso_utc(INT64_MIN));
}

TEST(LocalRfc3339, CarriesTheZoneOffset) {
    {
        TzGuard tz("Europe/Berlin");
        EXPECT_EQ(local_rfc3339(1774798200), "2026-03-29T17:30:00+02:00");
        EXPECT_EQ(local_rfc3339(1767225600), "2026-01-01T01:00:00+01:00");
    }
    {
        TzGuard tz("UTC+7");  // POSIX sign: seven hours behind UTC
        EXPECT_EQ(local_rfc3339(0), "1969-12-31T17:00:00-07:00");
        const std::string t = now_local_rfc3339();
        EXPECT_EQ(t.size(), 25u) << t;
        EXPECT_TRUE(t.ends_with("-07:00")) << t;
    }
    {
        // A bracketed name with a negative POSIX offset means ahead of UTC, so the text shows
        // +05:30.
        TzGuard tz("<+0530>-5:30");
        EXPECT_EQ(local_rfc3339(0), "1970-01-01T05:30:00+05:30");
    }
    // INT64_MAX is not turned into a date; the result is @ followed by the raw seconds.
    EXPECT_EQ(local_rfc3339(INT64_MAX), "@9223372036854775807");
}

TEST(NowSecs, TheTwoClockReadingsAgree) {
    auto before = static_cast<std::int64_t>(std::time(nullptr));
    auto now = now_secs();
    ASSERT_TRUE(now);
    EXPECT_GE(*now, before);
    EXPECT_LE(*now, before + 60);
    // now_epoch_secs is read after now_secs, so it must be equal or later.
    EXPECT_GE(now_epoch_secs(), *now);
}
