#pragma once
// Time texts: UTC stamps for stored history, local stamps for logs and
// envelopes, and short "ago" texts.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace common::core::time {

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped).
std::string now_iso_utc();

// Current local time as "YYYY-MM-DD HH:MM:SS <label>", the label from the
// zone offset (see offset_label). Re-reads TZ at every call.
std::string format_timestamp();

// format_timestamp for a given instant.
std::string format_timestamp_at(std::time_t when);

// "PST" for -28800 s, "PDT" for -25200 s, "PT" for any other offset.
std::string_view offset_label(long offset_secs_east);

// Unix seconds of a format_timestamp text: "PST" and "PDT" give their own
// offset, any other label the local zone of now. Nothing for another form.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// "<n>s ago" ... "<n>y ago" for now - then (negative distances count as 0).
std::string relative_time(std::int64_t then, std::int64_t now);

}  // namespace common::core::time
