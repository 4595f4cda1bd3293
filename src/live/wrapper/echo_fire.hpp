#pragma once
// When the wrapper's own (cadence) echo commune is due, and the argument list
// it starts `_echo-commune` with. Self's idle hook leaves the empty sentinel
// `.more-done` in the Psyche's perch; once it is 15 minutes old the wrapper
// fires. Its age comes from the file's creation time (its modification time
// where the file system keeps none), so rewriting it does not restart it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace live::wrapper::echo_fire {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
inline constexpr std::string_view SENTINEL_NAME = ".more-done";
inline constexpr std::string_view ECHO_COMMUNE_COMMAND = "_echo-commune";
// A shortened poll never waits less than this.
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;

using Age = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

struct Fire {
    bool operator==(const Fire&) const = default;
};
struct SkipNoSentinel {
    bool operator==(const SkipNoSentinel&) const = default;
};
struct SkipSentinelFresh {
    Age remaining;  // above zero
    bool operator==(const SkipSentinelFresh&) const = default;
};
using FireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// "Fire", "SkipNoSentinel", "SkipSentinelFresh { remaining: 299.5s }".
std::string describe(const FireDecision& decision);

// <perch of the Psyche>/.more-done.
std::filesystem::path sentinel_path(std::string_view psyche_id);

// `now` minus the sentinel's creation (else modification) time, following
// links; absent when neither can be read. A time after `now` (the clock was
// set back) gives the largest age, older than any window.
std::optional<Age> sentinel_age(const std::filesystem::path& sentinel,
                                TimePoint now = std::chrono::system_clock::now());

// No sentinel: SkipNoSentinel; no readable age (it went between the two
// looks) or at least `window` old: Fire; otherwise SkipSentinelFresh with
// what is left of the window.
FireDecision fire_decision(const std::filesystem::path& sentinel, Age window,
                           TimePoint now = std::chrono::system_clock::now());
// fire_decision says Fire.
bool should_fire(const std::filesystem::path& sentinel, Age window, TimePoint now = std::chrono::system_clock::now());

// The larger of `secs` and 60.
std::uint64_t clamp_short_pulse(std::uint64_t secs);

// "_echo-commune", ["--force"], ["--forward-to-self"], session, Self, Psyche:
// the flags always before the three positionals, each text one argument (a
// "--" between them when a positional begins with '-').
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

}  // namespace live::wrapper::echo_fire
