/*
 * Reads the system clock and writes and reads time texts. UTC forms go through the date library;
 * local forms go through tzset and localtime_r or mktime. The private helpers build on one
 * another: fixed_digits checks a run of digits, wall_prefix builds a checked WallTime from those
 * runs, and utc_seconds turns a WallTime into Unix seconds. parse_rfc3339 then shifts that result
 * by the text's offset. Each local conversion calls tzset first, so a TZ changed during the run
 * takes effect.
 */
#include "common/core/time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace common::core::time {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the four-digit years.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// No zone, TZ strings included, is further than this from UTC.
constexpr std::int64_t kWidestOffset = 25 * 3600;

// The local broken-down time of `secs`; nullopt when it does not fit a time_t
// or the C library can't convert it.
std::optional<std::tm> local_tm(std::int64_t secs) {
    // time_t may be narrower than 64 bits. Seconds outside its range would be cut short by the
    // cast below, so they give nullopt instead.
    if (secs < std::numeric_limits<std::time_t>::min() || secs > std::numeric_limits<std::time_t>::max())
        return std::nullopt;
    // localtime_r need not notice a changed TZ on its own.
    ::tzset();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (!::localtime_r(&t, &local))
        return std::nullopt;
    return local;
}

std::string date_and_time(const std::tm& t, char separator) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, separator,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // A run that would pass the end of `text` fails, so callers need no length check of their own.
    // Only the digits 0 to 9 count, with no sign or blank.
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, '?' one of `separators`, with a
// real calendar date and a clock time whose second is at most `max_second`.
std::optional<WallTime> wall_prefix(std::string_view text, std::string_view separators, int max_second) {
    // The fields sit at fixed positions: the date at 0–9, the separator at 10 and the time at
    // 11–18. Only the first 19 characters are read, and each caller decides what may follow them.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':' ||
        separators.find(text[10]) == std::string_view::npos)
        return std::nullopt;
    auto y = fixed_digits(text, 0, 4), mo = fixed_digits(text, 5, 2), d = fixed_digits(text, 8, 2);
    auto h = fixed_digits(text, 11, 2), mi = fixed_digits(text, 14, 2), s = fixed_digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    // year_month_day::ok rejects month 0 or 13 and days past the month's end, such as 2023-02-29.
    date::year_month_day ymd{date::year{*y}, date::month{unsigned(*mo)}, date::day{unsigned(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > max_second)
        return std::nullopt;
    return WallTime{*y, *mo, *d, *h, *mi, *s};
}

std::int64_t utc_seconds(const WallTime& w) {
    date::sys_days day = date::year_month_day{date::year{w.year}, date::month{unsigned(w.month)},
                                              date::day{unsigned(w.day)}};
    // sys_days counts days from 1970-01-01 and is negative before it. For example,
    // 1970-01-02T00:00:01 gives 1*86400 + 1 = 86401.
    return std::int64_t(day.time_since_epoch().count()) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

}  // namespace

// ---- the clock ----

std::expected<std::int64_t, std::string> now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative duration, which is reported as the error text
    // rather than as negative seconds.
    if (since.count() < 0)
        return std::unexpected(std::string(CLOCK_BEFORE_EPOCH));
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_epoch_secs() {
    return now_secs().value_or(0);
}

// ---- UTC texts ----

std::string now_iso_utc() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Flooring to whole seconds keeps date::format from printing a fraction of the second.
    return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

std::string current_iso_utc() {
    return now_iso_utc();
}

std::optional<std::string> iso_utc(std::int64_t secs) {
    // Outside the years 0000 to 9999, %Y would not be four digits, so such instants give nothing.
    if (secs < kFirstSecond || secs > kLastSecond)
        return std::nullopt;
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds{std::chrono::seconds{secs}});
}

// ---- local texts ----

std::string local_rfc3339(std::int64_t secs) {
    auto local = local_tm(secs);
    if (!local)
        return fmt::format("@{}", secs);
    // tm_gmtoff is in seconds east of UTC. For example, -19800 becomes sign '-', 19800/3600 = 5
    // and 1800/60 = 30, printed as -05:30.
    long offset = local->tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", date_and_time(*local, 'T'), sign, offset / 3600, offset % 3600 / 60);
}

std::string now_local_rfc3339() {
    return local_rfc3339(std::time(nullptr));
}

std::string local_strftime(std::int64_t secs, const char* format) {
    auto local = local_tm(secs);
    if (!local)
        return {};
    char buf[128];
    // strftime returns 0 when the result would not fit the 128-byte buffer, and then the text is
    // empty.
    std::size_t n = std::strftime(buf, sizeof buf, format, &*local);
    return std::string(buf, n);
}

std::string_view offset_label(long offset_secs_east) {
    if (offset_secs_east == -28800)
        return "PST";
    if (offset_secs_east == -25200)
        return "PDT";
    return "PT";
}

std::string format_timestamp_at(std::time_t when) {
    auto local = local_tm(when);
    // A fixed placeholder in the usual form stands in for an instant the C library can't place, so
    // callers always get a text they can read back.
    if (!local)
        return "1970-01-01 00:00:00 PT";
    return fmt::format("{} {}", date_and_time(*local, ' '), offset_label(local->tm_gmtoff));
}

std::string format_timestamp() {
    return format_timestamp_at(std::time(nullptr));
}

std::optional<TimeSpan> timestamp_span(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS <label>", as format_timestamp_at writes it.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    char label[8] = {};
    const std::string copy(text);
    // %n records how many characters were consumed and is not counted among the 7 conversions.
    // Comparing it with the size refuses any trailing text. The label is 1 to 7 upper-case
    // letters, which fits the 8-byte buffer.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %7[A-Z]%n", &y, &mo, &d, &h, &mi, &sec, label, &used) != 7 ||
        std::size_t(used) != copy.size())
        return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
    // Second 60 is allowed here for a leap second, unlike parse_wall_time, which stops at 59.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    const std::string_view zone(label);
    // The wall time is counted as if it were UTC; each branch below then shifts it by the zone's
    // offset.
    const std::int64_t wall = std::int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 +
                              mi * 60 + sec;
    // PST is 8 hours behind UTC, so the instant is wall + 28800. For example, 00:00 PST is 08:00
    // UTC.
    if (zone == "PST")
        return TimeSpan{wall + 28800, wall + 28800};
    if (zone == "PDT")
        return TimeSpan{wall + 25200, wall + 25200};
    // For another label, the offset could be anything within 25 hours either way, so the span is
    // wall ± 90000 seconds.
    return TimeSpan{wall - kWidestOffset, wall + kWidestOffset};
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    std::int64_t d = 0;
    // On overflow, a far-future `now` saturates to the largest distance and a far-past `now` gives
    // 0.
    if (__builtin_sub_overflow(now, then, &d))
        d = now > then ? std::numeric_limits<std::int64_t>::max() : 0;
    if (d < 0)
        d = 0;
    if (d < 60)
        return fmt::format("{}s ago", d);
    if (d < 3600)
        return fmt::format("{}m ago", d / 60);
    if (d < 86400)
        return fmt::format("{}h ago", d / 3600);
    // The units are fixed: a week is 604800 s, a month is 30 days (2592000 s) and a year is 365
    // days. For example, 90000 s is "1d ago" and 3000000 s is "1mo ago".
    if (d < 604800)
        return fmt::format("{}d ago", d / 86400);
    if (d < 2592000)
        return fmt::format("{}w ago", d / 604800);
    if (d < 31536000)
        return fmt::format("{}mo ago", d / 2592000);
    return fmt::format("{}y ago", d / 31536000);
}

// ---- reading ----

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    auto wall = wall_prefix(text, "Tt ", 60);
    if (!wall)
        return std::nullopt;
    // A leap second is folded into :59 before conversion, so 23:59:60Z reads as 23:59:59Z.
    if (wall->second == 60)
        wall->second = 59;
    std::string_view rest = text.substr(19);
    // A fraction needs at least one digit after the dot. Its digits are skipped, not rounded.
    if (rest.starts_with('.')) {
        std::size_t i = 1;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i;
        if (i == 1)
            return std::nullopt;
        rest.remove_prefix(i);
    }
    std::int64_t offset = 0;
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        auto oh = fixed_digits(rest, 1, 2), om = fixed_digits(rest, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59)
            return std::nullopt;
        // +02:00 gives 7200, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offset = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    return utc_seconds(*wall) - offset;
}

std::int64_t iso_to_epoch(std::string_view text) {
    return parse_rfc3339(text).value_or(0);
}

std::optional<WallTime> parse_wall_time(std::string_view text) {
    // The length must be exactly 19, so a zone, fraction or blank after the time is refused.
    if (text.size() != 19)
        return std::nullopt;
    return wall_prefix(text, "T", 59);
}

std::vector<std::int64_t> local_instants(const WallTime& w) {
    ::tzset();
    std::vector<std::int64_t> found;
    // Trying both DST guesses finds each reading of a repeated hour. In a skipped hour, mktime
    // shifts the time into a different wall time, the round trip below fails, and nothing is kept.
    for (int isdst : {0, 1}) {
        std::tm t{};
        t.tm_year = w.year - 1900;
        t.tm_mon = w.month - 1;
        t.tm_mday = w.day;
        t.tm_hour = w.hour;
        t.tm_min = w.minute;
        t.tm_sec = w.second;
        t.tm_isdst = isdst;
        std::time_t r = std::mktime(&t);
        std::tm back{};
        if (!::localtime_r(&r, &back))
            continue;
        // Comparing the result back against the requested fields drops any result that mktime
        // normalised to a different wall time.
        if (back.tm_year == w.year - 1900 && back.tm_mon == w.month - 1 && back.tm_mday == w.day &&
            back.tm_hour == w.hour && back.tm_min == w.minute && back.tm_sec == w.second)
            found.push_back(std::int64_t(r));
    }
    // Away from a transition, both guesses usually give the same instant; sort and unique leave
    // one copy.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace common::core::time
