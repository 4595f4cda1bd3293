#pragma once
// The clock and every time text: UTC stamps for stored records, local RFC 3339
// stamps for envelopes and notes, the "started" label of perch records, short
// "ago" texts, and the RFC 3339 reader. Calendar work goes through the date
// library; local zones come from the C library, which honours TZ as given.

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::core::time {

// ---- the clock ------------------------------------------------------------------

// The error of now_secs.
inline constexpr std::string_view CLOCK_BEFORE_EPOCH = "System clock before UNIX epoch";

// Whole seconds since the Unix epoch (fraction dropped); CLOCK_BEFORE_EPOCH
// for a clock set before 1970.
std::expected<std::int64_t, std::string> now_secs();

// now_secs, or 0 for a clock before 1970.
std::int64_t now_epoch_secs();

// ---- UTC texts --------------------------------------------------------------------

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped).
std::string now_iso_utc();

// The roster's name for now_iso_utc: its entries' last-active times.
std::string current_iso_utc();

// `secs` as "YYYY-MM-DDTHH:MM:SSZ"; nullopt outside the years 0000 to 9999.
std::optional<std::string> iso_utc(std::int64_t secs);

// ---- local texts --------------------------------------------------------------------

// `secs` in the local zone with its offset, "2026-03-29T17:30:00+02:00";
// "@<secs>" when the C library can't place it. Re-reads TZ at every call.
std::string local_rfc3339(std::int64_t secs);
std::string now_local_rfc3339();

// `secs` in the local zone through a strftime format such as "%H:%M:%S";
// empty when the C library can't place it. Re-reads TZ at every call.
std::string local_strftime(std::int64_t secs, const char* format);

// Current local time as "YYYY-MM-DD HH:MM:SS <label>", the label from the
// zone offset (see offset_label). Re-reads TZ at every call.
std::string format_timestamp();

// format_timestamp for a given instant.
std::string format_timestamp_at(std::time_t when);

// "PST" for -28800 s, "PDT" for -25200 s, "PT" for any other offset.
std::string_view offset_label(long offset_secs_east);

// "<n>s ago" ... "<n>y ago" for now - then (negative distances count as 0).
std::string relative_time(std::int64_t then, std::int64_t now);

// ---- reading ------------------------------------------------------------------------

// Unix seconds of an RFC 3339 date-time with an offset ("Z" or ±HH:MM, either
// case of T and Z, or a blank between date and time). A fraction of the second
// is dropped; a leap second counts as the second before it.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Unix seconds of an RFC 3339 date-time (parse_rfc3339); 0 when the text
// does not parse.
std::int64_t iso_to_epoch(std::string_view text);

// The instants, in Unix seconds, that a time text may name.
struct TimeSpan {
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
    bool operator==(const TimeSpan&) const = default;
};

// What a format_timestamp text can name: "PST" and "PDT" one instant (the
// label is the writer's offset); any other label says only that the offset
// was neither, so every instant some zone shows as that wall time (the
// reader's own zone need not be the writer's). Nothing for another form.
std::optional<TimeSpan> timestamp_span(std::string_view text);

// A date and clock time without a zone.
struct WallTime {
    int year, month, day, hour, minute, second;
};

// Exactly "YYYY-MM-DDTHH:MM:SS" naming a real date and clock time.
std::optional<WallTime> parse_wall_time(std::string_view text);

// Every instant, in ascending order, at which the local clock reads `wall`:
// none in a skipped hour, two in a repeated one.
std::vector<std::int64_t> local_instants(const WallTime& wall);

}  // namespace common::core::time
