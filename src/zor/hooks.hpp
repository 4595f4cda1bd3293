#pragma once
// The hooks that hand an agent its pending messages: UserPromptSubmit
// (`zor hook-prompt`) and PreToolUse (`zor hook-check`). Each finds the perch
// of its coding-agent session, takes every pending message of its spool
// (deferred ones too: hooks are their only road) and prints the
// <zor_messages> block; nothing at all when nothing is pending.

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"

namespace zor::hooks {

enum class HookEvent { UserPromptSubmit, PreToolUse };

// The perch of the session a hook runs for, the one lookup of every hook that
// has a session: by the input's `session_id` (a resumed session runs in a new
// process, which no record names), else by the coding-agent process.
std::optional<std::string> find_hook_perch(std::string_view input);

// What the event's hook prints for a block: the block itself for
// UserPromptSubmit, one hookSpecificOutput JSON line for PreToolUse.
std::string hook_output_for(HookEvent event, std::string_view block);

// Prints the pending messages of `id`'s spool for `event`; a message counts as
// delivered only once the text holding it whole was written out.
void deliver_pending(std::string_view id, HookEvent event);

int run_prompt(const cli::commands::Commands::HookPrompt& args);
int run_check(const cli::commands::Commands::HookCheck& args);

}  // namespace zor::hooks
