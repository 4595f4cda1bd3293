#pragma once
// `zor cleanup-session [SESSION_ID]`: ends the perches of one coding-agent
// session. Each perch whose record names the session has its recorded process
// killed and is soft-stopped, or removed whole when it is a working perch or
// its record does not parse. Psyche perches are never touched.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"

namespace zor::cleanup {

// The line written to standard error for each perch dealt with (the id's
// control characters escaped).
std::string status_line(std::string_view agent_id);

// The session id given, else ZOR_SESSION_ID (also when empty), else a token
// of this moment and process that no record carries (the clock's error when
// it lies before 1970). An empty id matches no perch.
std::expected<std::string, std::string> resolve_session_id(const std::optional<std::string>& given);

// Removes the session cache, then deals with every matching perch in listing
// order: kill, then soft stop or removal, then the status line. A recorded
// process is killed only when recorded_process says it is the one the record
// describes and a process a perch may name (perch_process); any other (a pid
// reused, another user's, a shell, another home tree's poll) gets a WARNING
// line and is left alone, the perch is dealt with all the same. Every other failure is
// skipped silently; only a session id that can't be had stops it, before
// anything is done.
std::expected<void, std::string> cleanup_session_perches(const std::optional<std::string>& session_id);

int run(const cli::commands::Commands::CleanupSession& args);

}  // namespace zor::cleanup
