#pragma once
// The hooks that hand an agent its pending messages: UserPromptSubmit
// (`zor hook-prompt`) and PreToolUse (`zor hook-check`). Each finds every
// perch of its coding-agent session, takes the pending messages of their
// spools (deferred ones too: hooks are their only road) and prints them in
// one <zor_messages> block; nothing at all when nothing is pending.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace zor::hooks::pending {

enum class HookEvent { UserPromptSubmit, PreToolUse };

// The perch of the session a hook runs for, the lookup of the hooks that
// serve one perch of a session (the idle hook): by the input's `session_id`
// (a resumed session runs in a new process, which no record names), else by
// the coding-agent process.
std::optional<std::string> find_hook_perch(std::string_view input);
// Every perch of that session (hook_output::find_perches_by_session): the
// perches whose messages its hooks hand out.
std::vector<std::string> find_hook_perches(std::string_view input);

// What the event's hook prints for a block: the block itself for
// UserPromptSubmit, one hookSpecificOutput JSON line for PreToolUse.
std::string hook_output_for(HookEvent event, std::string_view block);

// Prints the pending messages of the perches `ids` for `event`, in one block,
// oldest first (by the second each was queued; a tie goes to the perch
// listed first), each perch's in its own order; with more than one perch
// each message names the one it came to. A message counts as delivered only
// once the text holding it whole was written out, or, too long for any
// block, its head and the file holding its whole text.
void deliver_pending(const std::vector<std::string>& ids, HookEvent event);

int run_prompt(const cli::commands::Commands::HookPrompt& args);
int run_check(const cli::commands::Commands::HookCheck& args);

}  // namespace zor::hooks::pending
