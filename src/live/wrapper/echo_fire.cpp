/*
 * Decides whether the wrapper's echo commune is due, from the age of the Psyche's sentinel file,
 * and builds the argument list that starts it. The age comes from statx: the birth time when the
 * file system reports one, else the modification time. fire_decision turns that age into one of
 * three outcomes; describe renders an outcome for the log, and should_fire reduces it to yes or
 * no. No state is kept between calls, so each decision stats the sentinel again against the given
 * `now`.
 */
#include "live/wrapper/echo_fire.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/spawn.hpp"

namespace live::wrapper::echo_fire {

namespace fs = std::filesystem;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Adds whole seconds and the nanosecond part, then casts the sum to the system clock's duration.
TimePoint to_time_point(const struct statx_timestamp& ts) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

// Present when the metadata can be read at all (following links).
std::optional<struct statx> read_times(const fs::path& path) {
    struct statx stx {};
    // Both times are requested in one call; the returned mask says which of them this file system
    // actually filled in.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return std::nullopt;
    return stx;
}

std::optional<Age> age_of(const struct statx& stx, TimePoint now) {
    std::optional<TimePoint> born;
    if (stx.stx_mask & STATX_BTIME)
        born = to_time_point(stx.stx_btime);
    else if (stx.stx_mask & STATX_MTIME)
        born = to_time_point(stx.stx_mtime);
    if (!born)
        return std::nullopt;
    if (*born > now)
        return Age::max();
    return std::chrono::duration_cast<Age>(now - *born);
}

}  // namespace

std::string describe(const FireDecision& decision) {
    return std::visit(Overloaded{
                          [](const Fire&) { return std::string("Fire"); },
                          [](const SkipNoSentinel&) { return std::string("SkipNoSentinel"); },
                          [](const SkipSentinelFresh& f) {
                              return fmt::format("SkipSentinelFresh {{ remaining: {:.3f}s }}",
                                                 std::chrono::duration<double>(f.remaining).count());
                          },
                      },
                      decision);
}

fs::path sentinel_path(std::string_view psyche_id) {
    return common::core::kivery::perch_dir(psyche_id) / SENTINEL_NAME;
}

std::optional<Age> sentinel_age(const fs::path& sentinel, TimePoint now) {
    auto stx = read_times(sentinel);
    return stx ? age_of(*stx, now) : std::nullopt;
}

FireDecision fire_decision(const fs::path& sentinel, Age window, TimePoint now) {
    if (!read_times(sentinel))
        return SkipNoSentinel{};
    auto age = sentinel_age(sentinel, now);
    if (!age || *age >= window)
        return Fire{};
    // For example, a 900 s window and a sentinel 600 s old leave 300 s, which describe prints as
    // 300.000s.
    return SkipSentinelFresh{window - *age};
}

bool should_fire(const fs::path& sentinel, Age window, TimePoint now) {
    return std::holds_alternative<Fire>(fire_decision(sentinel, window, now));
}

// For example, 20 becomes 60 and 90 stays 90.
std::uint64_t clamp_short_pulse(std::uint64_t secs) { return std::max(secs, SHORT_PULSE_FLOOR_SECS); }

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
    // The flags go into the head first, so they stay ahead of the positionals that with_values
    // appends.
    std::vector<std::string> head{std::string(ECHO_COMMUNE_COMMAND)};
    if (force)
        head.emplace_back("--force");
    if (forward_to_self)
        head.emplace_back("--forward-to-self");
    return common::core::spawn::with_values(
        std::move(head), {std::string(session_uuid), std::string(self_id), std::string(psyche_id)});
}

}  // namespace live::wrapper::echo_fire
