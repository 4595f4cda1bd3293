#pragma once
// Whether the Psyche's Self is still there, and the waited-for last echo
// commune when it is gone. Self counts as gone when its ready marker is
// missing, or when the process its info.json names (the coding-agent
// session, else the listener) is gone by the recorded-process check; without
// either id it is alive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/records.hpp"
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper::orphan {

// How long a vanished Self has to come back before the envelope is sent.
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};
// The last echo commune may take the summariser's own time limit and this
// much more for its excerpt and deliveries; then its process group is ended.
inline constexpr std::chrono::seconds ORPHAN_FIRE_MARGIN{60};
std::chrono::seconds orphan_fire_limit();

struct Captured {
    std::int32_t exit_code = -1;  // -1 without one (ended by a signal, or timed out)
    std::uint64_t stdout_bytes = 0;  // all it wrote, kept or not
    std::uint64_t stderr_bytes = 0;
    bool timed_out = false;          // ended at orphan_fire_limit()
    bool operator==(const Captured&) const = default;
};
struct SpawnFailed {
    std::string reason;
    bool operator==(const SpawnFailed&) const = default;
};
using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// Whether the process `pid` that `info` names is gone for certain, by the
// recorded-process check: no such process any more, or its pid held by one
// that started after the record. One alive but not ours to signal (a CLI
// that is pid 1 in a container) is not gone, nor is one the check can't judge.
bool recorded_gone(std::uint32_t pid, const common::core::records::InfoJson& info);

// From Self's perch files, read afresh: a pid that some process holds is
// Self's only while the recorded-process check can't tell it from the one
// the record was written for.
bool self_is_gone(std::string_view self_id);

// Whether the coding-agent process Self's record names (parent_pid) is
// recorded_gone; a record naming none is not.
bool recorded_session_gone(const common::core::records::InfoJson& info);

// The non-empty session_id of Self's info.json; nothing when the file is
// missing or does not parse. No side effects.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// Exactly "_echo-commune", "--force", session, Self, Psyche: the inputs only
// ever fill the three positional places.
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// Runs `exe` with `args` through `run` (empty standard input, both outputs
// captured) and waits for it, at most orphan_fire_limit().
DispatchOutcome dispatch_orphan_fire(const wrapper::RunChild& run, const std::filesystem::path& exe,
                                     const std::vector<std::string>& args);

// What check_orphan returns once the grace period is over: whether Self is
// still gone, that is whether the loop stops.
bool classify_orphan_return(bool still_gone);

}  // namespace live::wrapper::orphan
