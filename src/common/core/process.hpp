#pragma once
// Facts about live processes that zor acts on: whether a pid lives, the
// coding-agent CLI among this process's ancestors, and the hard kill.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace common::core::process {

// True when `pid` names a live process (one we may not signal counts as alive).
// 0 and ids beyond the positive pid_t range are never alive.
bool is_process_alive(std::uint32_t pid);

// The coding-agent CLI above this process: the first of up to 10 ancestors
// whose name starts with "claude" (any case), else the plain parent.
std::optional<std::uint32_t> get_parent_pid();

// One process as the ancestor walk sees it: parent id and executable name.
using ProcessEntry = platform::process::ProcessEntry;

// The walk itself over any process lookup (tests pass a table).
template <typename Lookup>
std::optional<std::uint32_t> find_agent_ancestor(std::uint32_t start, Lookup&& lookup);

// Kills the process (SIGKILL); no effect when it is gone, not ours, or the id
// is 0 or out of range.
void terminate_pid(std::uint32_t pid);

// ---- template definitions -----------------------------------------------------

bool name_starts_with_claude(std::string_view name);

template <typename Lookup>
std::optional<std::uint32_t> find_agent_ancestor(std::uint32_t start, Lookup&& lookup) {
    std::vector<std::uint32_t> visited;
    std::optional<std::uint32_t> immediate;
    std::uint32_t current = start;
    for (int i = 0; i < 10; ++i) {
        for (auto v : visited)
            if (v == current)
                return immediate;
        visited.push_back(current);
        std::optional<ProcessEntry> entry = lookup(current);
        if (!entry || entry->parent == 0)
            break;
        std::uint32_t parent = entry->parent;
        if (!immediate)
            immediate = parent;
        std::optional<ProcessEntry> up = lookup(parent);
        if (up && name_starts_with_claude(up->name))
            return parent;
        current = parent;
    }
    return immediate;
}

}  // namespace common::core::process
