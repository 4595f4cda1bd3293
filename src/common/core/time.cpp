#include "common/core/time.hpp"

#include <chrono>
#include <limits>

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
