/*
 * Thin wrappers over platform::process, plus the case-insensitive "claude" prefix test used by the
 * ancestor walk.
 */
#include "common/core/process.hpp"

#include <cctype>

namespace common::core::process {

bool name_starts_with_claude(std::string_view name) {
    constexpr std::string_view prefix = "claude";
    if (name.size() < prefix.size())
        return false;
    // Only the first six characters are compared, lowercased: "Claude-cli" matches, "clau" is too
    // short.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i])
            return false;
    return true;
}

bool is_process_alive(std::uint32_t pid) {
    return platform::process::probe_alive(pid);
}

std::optional<std::uint32_t> get_parent_pid() {
    // Starts the walk at this process, reading each ancestor's entry live.
    return find_agent_ancestor(platform::process::current_pid(),
                               [](std::uint32_t pid) { return platform::process::read_entry(pid); });
}

void terminate_pid(std::uint32_t pid) {
    platform::process::kill_hard(pid);
}

}  // namespace common::core::process
