/*
 * Hands a session's spooled messages to its agent through the prompt and tool-use hooks: run_for
 * reads the hook input from stdin, finds the perch by session id and calls deliver_pending.
 * deliver_pending drains the spool through a callback that formats and prints the block. The
 * callback's return value is the number of rows the spool marks as delivered, so printing always
 * happens before marking.
 */
#include "zor/hooks.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/spool.hpp"
#include "zor/hook_io.hpp"
#include "zor/refuse.hpp"

namespace zor::hooks {

std::string hook_output_for(HookEvent event, std::string_view block) {
    if (event == HookEvent::UserPromptSubmit)
        return std::string(block);
    // Every event other than UserPromptSubmit is wrapped as PreToolUse output.
    return hook_io::hook_specific_output("PreToolUse", block);
}

std::optional<std::string> find_hook_perch(std::string_view input) {
    // An absent or empty session_id is looked up as the empty string.
    return common::events::hook_output::find_perch_by_session(
        hook_io::non_empty_text_key(input, "session_id").value_or(""));
}

void deliver_pending(std::string_view id, HookEvent event) {
    auto marked = common::msg::spool::drain_through(
        id, common::core::kivery::kivery_dir(), [&](const std::vector<common::msg::spool::SpoolRow>& rows) -> std::size_t {
            std::vector<common::events::hook_output::PendingMessage> messages;
            messages.reserve(rows.size());
            for (const auto& row : rows)
                messages.emplace_back(row.from_id, row.body);
            auto block = common::events::hook_output::format_zor_messages_block(messages);
            // A failed write marks nothing, leaving every row pending for the next hook.
            if (!hook_io::write_stdout(hook_output_for(event, block.text)))
                return 0;
            // A first message too long for any block is shown cut and counted,
            // or it would come back cut at every hook.
            return std::max<std::size_t>(block.whole, 1);
        });
    // A spool error only warns on stderr; the hook still exits 0.
    if (!marked)
        std::fputs(fmt::format("WARNING: zor hook: spool of {} unreadable: {}\n", id, marked.error().what()).c_str(),
                   stderr);
}

namespace {

int run_for(HookEvent event) {
    auto input = hook_io::read_stdin();
    if (!input)
        return zor::refuse::refuse(input.error());
    if (auto id = find_hook_perch(*input))
        deliver_pending(*id, event);
    return 0;
}

}  // namespace

int run_prompt(const cli::commands::Commands::HookPrompt&) { return run_for(HookEvent::UserPromptSubmit); }
int run_check(const cli::commands::Commands::HookCheck&) { return run_for(HookEvent::PreToolUse); }

}  // namespace zor::hooks
