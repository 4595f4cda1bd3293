#include "zor/hooks/pending.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/spool.hpp"
#include "zor/hooks/io.hpp"
#include "cli/refuse.hpp"

namespace zor::hooks::pending {

std::string hook_output_for(HookEvent event, std::string_view block) {
    if (event == HookEvent::UserPromptSubmit)
        return std::string(block);
    return io::hook_specific_output("PreToolUse", block);
}

std::optional<std::string> find_hook_perch(std::string_view input) {
    return common::events::hook_output::find_perch_by_session(
        io::non_empty_text_key(input, "session_id").value_or(""));
}

void deliver_pending(std::string_view id, HookEvent event) {
    namespace hook_output = common::events::hook_output;
    // The block shows at most MAX_BLOCK_BYTES: reading more rows than fill it
    // would only read, escape and cut a long backlog at every prompt.
    const common::msg::spool::Pending which{.deferred = true, .max_bytes = hook_output::MAX_BLOCK_BYTES};
    auto marked = common::msg::spool::drain_through(
        id, common::core::kivery::kivery_dir(),
        [&](const std::vector<common::msg::spool::SpoolRow>& rows) -> std::size_t {
            std::vector<hook_output::PendingMessage> messages;
            messages.reserve(rows.size());
            for (const auto& row : rows)
                messages.emplace_back(row.from_id, row.body);
            auto block = hook_output::format_zor_messages_block(messages);
            if (block.whole == 0) {
                // Too long for any block: shown cut once, its whole text in a
                // file the block names. Without that file it stays queued for
                // `zor poll`, as the usual notice says.
                auto file = hook_output::whole_message_file(id, rows.front().id);
                if (common::core::kivery::atomic_write_string(file, rows.front().body)) {
                    block = hook_output::format_zor_messages_block({messages.front()},
                                                                   hook_output::whole_message_notice(file));
                    block.whole = 1;
                }
            }
            if (!io::write_stdout(hook_output_for(event, block.text)))
                return 0;
            return block.whole;
        },
        which);
    if (!marked)
        std::fputs(fmt::format("WARNING: zor hook: spool of {} unreadable: {}\n", id, marked.error().what()).c_str(),
                   stderr);
}

namespace {

int run_for(HookEvent event) {
    auto input = io::read_stdin();
    if (!input)
        return cli::refuse::refuse(input.error());
    if (!io::home_usable(io::HOME_WARNING))
        return 0;
    if (auto id = find_hook_perch(*input))
        deliver_pending(*id, event);
    return 0;
}

}  // namespace

int run_prompt(const cli::commands::Commands::HookPrompt&) { return run_for(HookEvent::UserPromptSubmit); }
int run_check(const cli::commands::Commands::HookCheck&) { return run_for(HookEvent::PreToolUse); }

}  // namespace zor::hooks::pending
