// The hooks that hand an agent its pending messages (`zor hook-prompt`,
// `zor hook-check`); the spool drain they use and the block they print are
// checked beside their modules.

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/spool.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks.hpp"

namespace fs = std::filesystem;
using common::events::hook_output::format_zor_messages;
using common::core::types::PerchState;
using hooktest::HookHome;
using hooktest::queue;
using hooktest::run_hook;

namespace {

const std::string PROMPT_INPUT =
    R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"/w","transcript_path":"/t"})";
// A PreToolUse payload for `hook-check`, whose JSON line must give back this event name as
// `hookEventName`.
const std::string TOOL_INPUT =
    R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";

}  // namespace

// Both messages, including the one queued with the extra `true`, come out once, in queue order, in
// a single block; the drain empties the spool, so a second prompt prints nothing.
TEST(MessageHooks, PromptPrintsEveryPendingMessageOnceDeferredIncluded) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    queue("sam", "ann", "please reply", true);
    queue("sam", "sam-psyche", "a <note> & more");
    auto r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The text goes to `format_zor_messages` exactly as queued, so whatever escaping the `<` and
    // `&` get is that function's, not the hook's.
    EXPECT_EQ(r.out, format_zor_messages({{"ann", "please reply"}, {"sam-psyche", "a <note> & more"}}));
    EXPECT_TRUE(home.pending("sam").empty());
    auto again = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(again.out + again.err, "");
}

TEST(MessageHooks, ToolUsePrintsOneHookOutputLine) {
    HookHome home;
    home.perch("sam", PerchState::Listener);
    // The newline and the quotes must be escaped inside the JSON string, or the hook's output
    // would span several lines.
    queue("sam", "ann", "line one\nline \"two\"");
    auto r = run_hook("hook-check", TOOL_INPUT);
    EXPECT_EQ(r.exit_code, 0);
    // `find` returns the first newline, so it equals `size() - 1` only when the trailing newline
    // is the only one.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto line = common::core::types::parse_json_strict(r.out);
    ASSERT_TRUE(line) << r.out;
    // Both sides go through `dump_compact`, so key order and spacing in the hook's output don't
    // affect the match.
    EXPECT_EQ(common::core::types::dump_compact(*line),
              common::core::types::dump_compact(common::core::types::Json{
                  {"hookSpecificOutput",
                   {{"hookEventName", "PreToolUse"},
                    {"additionalContext", format_zor_messages({{"ann", "line one\nline \"two\""}})}}}}));
    EXPECT_TRUE(home.pending("sam").empty());
}

TEST(MessageHooks, SilentWithoutAPerchOrAPendingMessage) {
    HookHome home;
    // The only perch belongs to another process (`agent_pid() + 1`), so this agent has none, and
    // the other agent's message must stay queued.
    home.perch("other", PerchState::Live, "", std::nullopt, hooktest::agent_pid() + 1);
    queue("other", "ann", "not yours");
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        // Empty stdin still means exit 0 and silence.
        auto r = run_hook(hook, "");
        EXPECT_EQ(r.exit_code, 0) << hook;
        EXPECT_EQ(r.out + r.err, "") << hook;
    }
    EXPECT_EQ(home.pending("other"), std::vector<std::string>{"not yours"});
    // Even with a perch of its own and valid input, an agent with nothing pending gets no output.
    home.perch("sam", PerchState::Live);
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        auto r = run_hook(hook, TOOL_INPUT);
        EXPECT_EQ(r.out + r.err, "") << hook;
    }
}

TEST(MessageHooks, AMessageThatCouldNotBeWrittenStaysPending) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    queue("sam", "ann", "keep me");
    // exec keeps zor's parent (and so its session) the test's own.
    testsupport::EnvGuard env;
    env.set("ZOR_EXE", testsupport::zor_binary());
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        // Stdout is `/dev/full`, so every write fails with "No space left on device". The hook
        // still exits 0 and must not drain the message it couldn't hand over.
        auto r = testsupport::run_process({"/bin/sh", "-c", std::string("exec \"$ZOR_EXE\" ") + hook + " >/dev/full"});
        EXPECT_EQ(r.exit_code, 0) << hook << r.err;
        EXPECT_EQ(home.pending("sam"), std::vector<std::string>{"keep me"}) << hook;
    }
}

TEST(MessageHooks, ACutBlockLeavesTheMessagesItCutOffPending) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    // The block holds "first" and bob's 6000 bytes, then ends with the truncation notice. Cat's
    // message stays pending and arrives whole on the next prompt.
    std::string big(6000, 'x');
    queue("sam", "ann", "first");
    queue("sam", "bob", big);
    queue("sam", "cat", big);
    auto r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_TRUE(r.out.ends_with(common::events::hook_output::TRUNCATION_NOTICE)) << r.out.size();
    EXPECT_EQ(home.pending("sam"), std::vector<std::string>{big});
    auto next = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(next.out, format_zor_messages({{"cat", big}}));
}

// A message too long for any block is shown cut once, with a notice naming
// the file that holds its whole text; the message after it waits its turn.
TEST(MessageHooks, AMessageTooLongForTheBlockIsCutWithItsWholeTextKept) {
    namespace hook_output = common::events::hook_output;
    HookHome home;
    home.perch("sam", PerchState::Live);
    std::string big;
    // Every line carries `<&>` and the loop runs to at least 20 KiB, so this one message overflows
    // the block on its own.
    for (int i = 0; big.size() < 20 * 1024; ++i)
        big += "line " + std::to_string(i) + " <&>\n";
    queue("sam", "dan", big);
    queue("sam", "eve", "small one");
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        auto r = run_hook(hook, hook == std::string("hook-prompt") ? PROMPT_INPUT : TOOL_INPUT);
        EXPECT_EQ(r.exit_code, 0) << hook << r.err;
        std::string text = r.out;
        // `hook-check` wraps the block in JSON, so `additionalContext` is pulled out and checked
        // like the prompt's plain text.
        if (hook == std::string("hook-check"))
            text = common::core::types::parse_json_strict(r.out)
                       .value()["hookSpecificOutput"]["additionalContext"]
                       .get<std::string>();
        // Dan's message is the first one queued on the first pass and the third on the second
        // (after dan and eve), matching the 1 and the 3 given here.
        auto file = hook_output::whole_message_file("sam", hook == std::string("hook-prompt") ? 1 : 3);
        EXPECT_TRUE(text.ends_with(hook_output::whole_message_notice(file))) << hook << text.substr(9000);
        // Cutting may exceed `MAX_BLOCK_BYTES` by no more than the notice's length.
        EXPECT_LE(text.size(), hook_output::MAX_BLOCK_BYTES + hook_output::TRUNCATION_NOTICE.size()) << hook;
        EXPECT_NE(text.find("<zor_message from=\"dan\""), std::string::npos) << hook;
        EXPECT_EQ(text.find("small one"), std::string::npos) << hook;
        EXPECT_EQ(testsupport::read_file(file), big) << hook;
        EXPECT_EQ(home.pending("sam"), std::vector<std::string>{"small one"}) << hook;
        auto next = run_hook("hook-prompt", PROMPT_INPUT);
        EXPECT_EQ(next.out, format_zor_messages({{"eve", "small one"}})) << hook;
        // Re-queue both messages so the `hook-check` pass starts from the same state the prompt
        // pass did.
        queue("sam", "dan", big);
        queue("sam", "eve", "small one");
    }
}
