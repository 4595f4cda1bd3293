#include "zor/hooks/pending.hpp"

#include <cstdio>
#include <optional>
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

std::vector<std::string> find_hook_perches(std::string_view input) {
    return common::events::hook_output::find_perches_by_session(
        io::non_empty_text_key(input, "session_id").value_or(""));
}

void deliver_pending(const std::vector<std::string>& ids, HookEvent event) {
    namespace hook_output = common::events::hook_output;
    namespace spool = common::msg::spool;
    // The block shows at most MAX_BLOCK_BYTES: reading more rows than fill it
    // would only read, escape and cut a long backlog at every prompt.
    const spool::Pending which{.deferred = true, .max_bytes = hook_output::MAX_BLOCK_BYTES};
    // One perch's block is the same as it ever was; of several, each message
    // names its perch.
    const bool name_perch = ids.size() > 1;
    auto marked = spool::drain_through_each(
        ids, common::core::kivery::kivery_dir(),
        [&](const std::vector<std::vector<spool::SpoolRow>>& rows) -> std::vector<std::size_t> {
            std::vector<hook_output::AddressedMessage> messages;
            std::vector<std::size_t> perch_of;  // the index in `ids` of each message's perch
            // Oldest first across the perches, each perch's own order kept (what a
            // block holds is a head of each): a message of one perch too long for
            // the block with others is not held back for good by another's stream.
            std::vector<std::size_t> next(rows.size(), 0);
            for (;;) {
                std::optional<std::size_t> pick;
                for (std::size_t i = 0; i < rows.size(); ++i)
                    if (next[i] < rows[i].size() &&
                        (!pick || rows[i][next[i]].created_at < rows[*pick][next[*pick]].created_at))
                        pick = i;
                if (!pick)
                    break;
                const auto& row = rows[*pick][next[*pick]++];
                messages.push_back({row.from_id, row.body, name_perch ? ids[*pick] : std::string()});
                perch_of.push_back(*pick);
            }
            auto block = hook_output::format_addressed_block(messages);
            if (block.whole == 0) {
                // Too long for any block: shown cut once, its whole text in a
                // file the block names. Without that file it is not shown and
                // stays queued, as the block's notice says.
                const auto& perch = ids[perch_of.front()];
                const auto& row = rows[perch_of.front()].front();
                auto file = hook_output::whole_message_file(perch, row.id);
                if (common::core::kivery::atomic_write_string(file, row.body)) {
                    block.text = hook_output::format_cut_message(messages.front(),
                                                                 hook_output::whole_message_notice(file));
                    block.whole = 1;
                }
            }
            if (!io::write_stdout(hook_output_for(event, block.text)))
                return {};
            std::vector<std::size_t> handed_out(ids.size(), 0);
            for (std::size_t k = 0; k < block.whole; ++k)
                ++handed_out[perch_of[k]];
            return handed_out;
        },
        which);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!marked[i])
            std::fputs(fmt::format("WARNING: zor hook: spool of {} unreadable: {}\n", ids[i], marked[i].error().what())
                           .c_str(),
                       stderr);
}

namespace {

int run_for(HookEvent event) {
    auto input = io::read_stdin();
    if (!input)
        return cli::refuse::refuse(input.error());
    if (!io::home_usable(io::HOME_WARNING))
        return 0;
    if (auto ids = find_hook_perches(*input); !ids.empty())
        deliver_pending(ids, event);
    return 0;
}

}  // namespace

int run_prompt(const cli::commands::Commands::HookPrompt&) { return run_for(HookEvent::UserPromptSubmit); }
int run_check(const cli::commands::Commands::HookCheck&) { return run_for(HookEvent::PreToolUse); }

}  // namespace zor::hooks::pending
