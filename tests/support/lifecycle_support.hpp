#pragma once
// Small fixtures shared by the lifecycle tests: perches, session rows, spools
// and a sleeping child to be ended by a signoff.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/tracked/session.hpp"

namespace lifecycle_test {

inline constexpr std::uint32_t DEAD_PID = 999999999u;

// A perch record (and, when `ready`, its ready marker) for `id`.
void make_perch(const std::string& id, std::uint32_t pid, bool ready,
                std::optional<std::uint32_t> parent = std::nullopt, std::optional<std::string> cwd = std::nullopt);

std::vector<common::tracked::session::SessionEntry> session_rows(const std::string& id);
std::vector<std::string> spooled(const std::string& id);

// `sleep 60` as a child of this process (-1 on failure).
pid_t spawn_sleeper();
// The child's wait status once it ended within `limit`; -1 (after killing it) otherwise.
int wait_for_exit(pid_t pid, std::chrono::seconds limit);

}  // namespace lifecycle_test
