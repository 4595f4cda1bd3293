/*
 * Unit tests for the shared core helpers: identifier validation, the trace switch read from the
 * environment, relative-age text, UTC and local timestamp formatting, and parsing a formatted
 * timestamp back into the range of instants it can name. Tests that change TZ or ZOZ_TRACE set
 * them through a guard object inside the test, so each zone or value is in force only while its
 * own checks run.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/id_validate.hpp"
#include "common/core/time.hpp"
#include "common/core/trace.hpp"
#include "support/guards.hpp"

using common::core::id_validate::only_id_chars;
using common::core::id_validate::validate_id;
using common::core::id_validate::validate_id_chars;

TEST(ValidateId, AcceptsTheRuleAndReturnsRejectedIdsVerbatim) {
    for (const std::string& ok : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "abcdefgh", std::string(64, 'x')})
        EXPECT_TRUE(validate_id(ok)) << ok;

    // Empty, path-like and 65-character ids are rejected, while the 64-character one above passes,
    // so 64 is the length limit; each rejected id must come back unchanged as the error value.
    std::vector<std::string> bad = {"", "../x", std::string(65, 'x'), std::string(65, '/')};
    for (const std::string& sep : std::vector<std::string>{"/", "\\", " ", ";", "|", "&", "$", "`", "\"", "'", ".", "\n", std::string(1, '\0')})
        bad.push_back("a" + sep + "b");
    // A non-ASCII byte sequence is rejected even though it contains no separator.
    bad.push_back("caf\xc3\xa9");
    for (const auto& id : bad) {
        auto r = validate_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), id);
    }
}

TEST(ValidateIdChars, TheTrackedRuleHasNoLengthLimit) {
    for (const char* ok : {"a1", "X-Y-Z-9", "agent_007", "vivizo_duzuv_ara"})
        EXPECT_TRUE(validate_id_chars(ok)) << ok;
    for (const char* bad : {"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b", "a\nb"})
        EXPECT_FALSE(validate_id_chars(bad)) << bad;
    // Unlike validate_id, 100 characters pass here, while the empty string is still rejected.
    EXPECT_TRUE(validate_id_chars(std::string(100, 'q')));
    // only_id_chars accepts the empty string, so the empty-id rejection comes from
    // validate_id_chars itself.
    EXPECT_TRUE(only_id_chars(""));
    EXPECT_FALSE(only_id_chars("a.b"));
}

TEST(TraceSwitch, ReadsZozTraceAtEveryCall) {
    testsupport::EnvGuard env;
    env.unset("ZOZ_TRACE");
    EXPECT_FALSE(common::core::trace::enabled());
    // "00" counts as on, so the value is not read as a number; only the values in the next loop
    // switch tracing off.
    for (const char* on : {"1", "yes", "00"}) {
        env.set("ZOZ_TRACE", on);
        EXPECT_TRUE(common::core::trace::enabled()) << on;
    }
    for (const char* off : {"0", "", "\xff\xfe"}) {
        env.set("ZOZ_TRACE", off);
        EXPECT_FALSE(common::core::trace::enabled()) << off;
    }
}

TEST(RelativeTime, BucketsTruncationAndSaturation) {
    using common::core::time::relative_time;
    EXPECT_EQ(relative_time(1000, 1000), "0s ago");
    // The first argument is the earlier time, so a first time later than the second gives "0s ago"
    // rather than a negative age.
    EXPECT_EQ(relative_time(2000, 1000), "0s ago");
    // Buckets change at exactly 60, 3600, 86400, 604800, 30-day (2592000) and 365-day (31536000)
    // boundaries, and each value is truncated, e.g. 3599 gives 59m, not 1h.
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {30, "30s ago"},      {59, "59s ago"},    {60, "1m ago"},       {300, "5m ago"},      {3599, "59m ago"},
        {3600, "1h ago"},     {10800, "3h ago"},  {86399, "23h ago"},   {86400, "1d ago"},    {172800, "2d ago"},
        {604799, "6d ago"},   {604800, "1w ago"}, {1209600, "2w ago"},  {2592000, "1mo ago"}, {5184000, "2mo ago"},
        {31536000, "1y ago"}, {63072000, "2y ago"}};
    for (const auto& [now, text] : table)
        EXPECT_EQ(relative_time(0, now), text) << now;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // hi minus lo cannot fit in int64_t; the result still equals hi / 31536000 years, so the
    // difference saturates instead of wrapping.
    EXPECT_EQ(relative_time(lo, hi), std::to_string(hi / 31536000) + "y ago");
    EXPECT_EQ(relative_time(hi, lo), "0s ago");
}

TEST(NowIsoUtc, WholeSecondsWithZ) {
    auto a = common::core::time::now_iso_utc();
    auto b = common::core::time::now_iso_utc();
    // 20 characters is the form YYYY-MM-DDTHH:MM:SSZ, with no fraction and no numeric offset.
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.back(), 'Z');
    EXPECT_EQ(a.find('.'), std::string::npos);
    EXPECT_EQ(a.find('+'), std::string::npos);
    EXPECT_EQ(a[4], '-');
    EXPECT_EQ(a[10], 'T');
    EXPECT_EQ(a[13], ':');
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        EXPECT_TRUE(a[i] >= '0' && a[i] <= '9') << a;
    // Same minute unless the two calls straddle one.
    if (a.substr(0, 16) != b.substr(0, 16)) {
        // The calls run less than a second apart, so if they fall in different minutes the second
        // one lands on second 00.
        EXPECT_EQ(b.substr(17, 2), "00");
    }
}

TEST(FormatTimestamp, LocalTimeWithLabelFromTheZoneOffset) {
    testsupport::EnvGuard env;
    struct Case {
        const char* tz;
        std::string at_epoch;
    };
    // Offsets of -8 and -7 hours are labelled PST and PDT; every other offset gets the generic PT
    // label.
    for (const auto& c : std::vector<Case>{{"<-08>8", "1969-12-31 16:00:00 PST"},
                                           {"<-07>7", "1969-12-31 17:00:00 PDT"},
                                           {"UTC0", "1970-01-01 00:00:00 PT"},
                                           {"<+0530>-5:30", "1970-01-01 05:30:00 PT"},
                                           {"<-09>9", "1969-12-31 15:00:00 PT"}}) {
        env.set("TZ", c.tz);
        EXPECT_EQ(common::core::time::format_timestamp_at(0), c.at_epoch) << c.tz;
        auto now = common::core::time::format_timestamp();
        EXPECT_EQ(now.size(), c.at_epoch.size()) << now;
        // The first 19 characters are the date and time; the label after them must match the one
        // the zone gives at epoch.
        EXPECT_EQ(now.substr(19), c.at_epoch.substr(19)) << now;
    }
}

// What a format_timestamp text names does not hang on the reader's zone: PST
// and PDT are one instant, any other label every instant some zone shows as
// that wall time, the true one among them.
TEST(TimestampSpan, OneInstantForPacificLabelsAndEveryZoneForTheRest) {
    using common::core::time::TimeSpan;
    using common::core::time::timestamp_span;
    const std::int64_t when = 1713600000;  // 2024-04-20T08:00:00Z
    for (const char* writer : {"<-08>8", "<-07>7", "UTC0", "<+0530>-5:30", "Asia/Tokyo", "Pacific/Kiritimati",
                               "America/Los_Angeles", "Etc/GMT+12"}) {
        std::string text;
        {
            testsupport::TzGuard tz(writer);
            text = common::core::time::format_timestamp_at(when);
        }
        for (const char* reader : {"America/Los_Angeles", "Asia/Tokyo", "UTC0"}) {
            testsupport::TzGuard tz(reader);
            auto span = timestamp_span(text);
            ASSERT_TRUE(span) << text;
            EXPECT_LE(span->earliest, when) << writer << " " << reader;
            EXPECT_GE(span->latest, when) << writer << " " << reader;
            if (text.ends_with(" PST") || text.ends_with(" PDT")) {
                // A PST or PDT label fixes the offset, so the span collapses to the single instant
                // whatever zone reads it.
                EXPECT_EQ(*span, (TimeSpan{when, when})) << text;
            }
        }
    }
    // 01:00 PDT (UTC-7) and 00:00 PST (UTC-8) are both 08:00 UTC, the instant 1713600000.
    EXPECT_EQ(timestamp_span("2024-04-20 01:00:00 PDT"), (TimeSpan{1713600000, 1713600000}));
    EXPECT_EQ(timestamp_span("2024-04-20 00:00:00 PST"), (TimeSpan{1713600000, 1713600000}));
    // Tokyo's 17:00 and Los Angeles' 01:00 are one instant; the text says neither.
    auto pt = timestamp_span("2024-04-20 17:00:00 PT");
    ASSERT_TRUE(pt);
    EXPECT_LE(pt->earliest, 1713600000);
    // Read in Tokyo (UTC+9), 17:00 is 08:00 UTC; read in Los Angeles (UTC-7), it is 00:00 UTC the
    // next day, 16 hours later, so the span must cover both.
    EXPECT_GE(pt->latest, 1713600000 + 16 * 3600);
    for (const char* bad : {"", "2024-04-20 01:00:00", "2024-04-20T01:00:00Z", "2024-02-30 01:00:00 PT",
                            "2024-04-20 01:00:00 PT x", "some day"})
        EXPECT_EQ(timestamp_span(bad), std::nullopt) << bad;
}
