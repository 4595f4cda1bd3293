#pragma once
// What a watched run leaves when its starter and its watcher are killed
// together: its descendants, under init, still carrying the run's mark.
// Every run of a perch (the Psyche's CLI runs and inner poll, the
// summariser) names the perch as its owner in that mark; these find what is
// left of a perch's runs whose starter is gone, and end it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn_mark.hpp"

namespace common::core::leftovers {

// The owner a run of `perch_id` names in its mark: the perch directory's
// real path, so the same perch id under another home tree is another owner.
std::string run_owner(std::string_view perch_id);

struct Leftover {
    std::string perch_id;           // whose run it belongs to
    platform::spawn_mark::RunMark mark;  // the process and the mark it carries
};

// Processes of ours whose mark names a run of `perch_id` (of any perch of
// this home tree without one) and a starter that is gone: no process holds
// its pid, or the one that does is no zor of ours or started after the
// marked process did. A starter that still runs keeps its runs.
std::vector<Leftover> find_leftovers(std::optional<std::string_view> perch_id = std::nullopt);

// Ends what find_leftovers finds, each through a pidfd with its mark read
// again, and looks again until nothing is left (bounded); the number ended.
std::size_t end_leftovers(std::optional<std::string_view> perch_id = std::nullopt);

}  // namespace common::core::leftovers
