#include "common/core/time.hpp"

#include <chrono>
#include <limits>
#include <cstdio>

#include <date/date.h>
#include <fmt/format.h>

namespace common::core::time {

std::string now_iso_utc() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

std::string_view offset_label(long offset_secs_east) {
    if (offset_secs_east == -28800)
        return "PST";
    if (offset_secs_east == -25200)
        return "PDT";
    return "PT";
}

std::string format_timestamp_at(std::time_t when) {
    // localtime_r need not notice a changed TZ on its own.
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&when, &local))
        return "1970-01-01 00:00:00 PT";
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{} {}", std::string_view(buf, n), offset_label(local.tm_gmtoff));
}

std::string format_timestamp() {
    return format_timestamp_at(std::time(nullptr));
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS <label>", as format_timestamp_at writes it.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    char label[8] = {};
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %7[A-Z]%n", &y, &mo, &d, &h, &mi, &sec, label, &used) != 7 ||
        std::size_t(used) != copy.size())
        return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    const std::string_view zone(label);
    const std::int64_t wall = std::int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 +
                              mi * 60 + sec;
    if (zone == "PST")
        return wall + 28800;
    if (zone == "PDT")
        return wall + 25200;
    ::tzset();
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    const std::time_t when = ::mktime(&tm);
    if (when == std::time_t(-1))
        return std::nullopt;
    return std::int64_t(when);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    std::int64_t d = 0;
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
    if (d < 604800)
        return fmt::format("{}d ago", d / 86400);
    if (d < 2592000)
        return fmt::format("{}w ago", d / 604800);
    if (d < 31536000)
        return fmt::format("{}mo ago", d / 2592000);
    return fmt::format("{}y ago", d / 31536000);
}

}  // namespace common::core::time
