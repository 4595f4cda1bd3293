#pragma once
// `zor plugin-session-start`, the coding-agent CLI's SessionStart hook: wires
// the new session to zor (environment file, session id in the perch record,
// newest installed version, user settings), re-orients an agent after a clear
// or compact and asks its Psyche for an echo commune of the session that
// ended, offers the auto-pick prompt on a fresh start, and ends with the
// session-resume step. Every step is best effort; standard output carries only
// what the CLI reads.

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "cli/commands.hpp"
#include "common/events/hook_output.hpp"

namespace zor::hooks::session_start {

// Records the input's session id in the perch of this session (found by
// session id, else by the coding-agent process); nothing for an empty or
// unreadable input or an empty id.
void refresh_info_json_session_id(std::string_view input);
// With the Self perches this start already listed.
void refresh_info_json_session_id(std::string_view input,
                                  const std::optional<std::vector<common::events::hook_output::SelfPerch>>& selves);

// The <orbalt-reorientation> block for an agent whose conversation was just
// cleared or compacted.
std::string reorientation_block(std::string_view id, bool live);
// Prints the SessionStart hook-output line carrying reorientation_block.
void inject_reorientation(std::string_view id, bool live);

// After a clear or compact of a session that has an agent (and is not a
// subagent or team member): prints the reorientation line and, for a live
// agent (live_self::counts_as_live) with a prior session id, sends the
// fire-echo-commune request. True when it did, which ends the hook.
bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior);
bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior,
                                    const std::optional<std::vector<common::events::hook_output::SelfPerch>>& selves);

// The hook's steps in their fixed order.
// Always 0: input it can't read and a home tree it can't have leave out the
// steps that need them, never the session's start.
int run();

// The command's handler: runs the hook.
int run_command(const cli::commands::Commands::PluginSessionStart& args);

}  // namespace zor::hooks::session_start
