// The hooks that hand an agent its pending messages (`zor hook-prompt`,
// `zor hook-check`), the spool drain they use and the block they print.

#include <gtest/gtest.h>

#include "commands_hooks/hooks_support.hpp"
#include "common/hook_output.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "zor/hooks.hpp"

namespace fs = std::filesystem;
using common::hook_output::format_zor_messages;
using common::hook_output::format_zor_messages_block;
using common::types::PerchState;
using hooktest::HookHome;
using hooktest::run_hook;

namespace {

// Both payloads carry session id "s". One is a UserPromptSubmit event; the other is a PreToolUse
// call of the Bash tool.
const std::string PROMPT_INPUT =
    R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"/w","transcript_path":"/t"})";
const std::string TOOL_INPUT =
    R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";

// deferred selects spool_message_deferred. ASSERT_TRUE in a void helper returns from the helper
// only, so a failed spool marks the test failed but the test keeps running.
void queue(const std::string& id, const std::string& from, const std::string& body, bool deferred = false) {
    auto root = common::kivery::kivery_dir();
    auto r = deferred ? common::spool::spool_message_deferred(id, from, body, root)
                      : common::spool::spool_message(id, from, body, root);
    ASSERT_TRUE(r);
}

}  // namespace

TEST(SpoolDrainThrough, MarksOnlyWhatTheCallerHandedOut) {
    HookHome home;
    auto root = common::kivery::kivery_dir();
    bool called = false;
    // With an empty spool the drain returns 0 and never calls the callback, whatever it would have
    // returned.
    auto none = common::spool::drain_all_through("a", root, [&](const auto&) {
        called = true;
        return std::size_t{1};
    });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(called);  // nothing pending: the caller is not asked

    queue("a", "s", "deferred-body", true);
    queue("a", "t", "normal-body");
    queue("a", "", "third");
    std::vector<std::string> seen;
    // The callback gets all three rows in queue order, the deferred one included. Returning 2
    // marks the first two, so only "third" stays pending.
    auto marked = common::spool::drain_all_through("a", root, [&](const std::vector<common::spool::SpoolRow>& rows) {
        for (auto& r : rows)
            seen.push_back(r.from_id + ":" + r.body);
        return std::size_t{2};
    });
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"s:deferred-body", "t:normal-body", ":third"}));
    EXPECT_EQ(home.pending("a"), std::vector<std::string>{"third"});

    // A delivery that failed marks nothing; one that claims too much marks what there is.
    EXPECT_EQ(*common::spool::drain_all_through("a", root, [](const auto&) { return std::size_t{0}; }), 0u);
    EXPECT_EQ(home.pending("a"), std::vector<std::string>{"third"});
    EXPECT_EQ(*common::spool::drain_all_through("a", root, [](const auto&) { return std::size_t{9}; }), 1u);
    EXPECT_TRUE(home.pending("a").empty());
}

// whole counts the messages the block still holds complete. When nothing is cut, text equals the
// plain format_zor_messages output.
TEST(ZorMessagesBlock, CountsTheMessagesACutBlockStillHoldsWhole) {
    EXPECT_EQ(format_zor_messages_block({}).whole, 0u);
    auto two = format_zor_messages_block({{"a", "one"}, {"b-psyche", "two"}});
    EXPECT_EQ(two.whole, 2u);
    EXPECT_EQ(two.text, format_zor_messages({{"a", "one"}, {"b-psyche", "two"}}));

    std::string big(6000, 'x');
    // With "short" followed by two 6000-byte bodies, the cut lands in the third element, so whole
    // is 2. Two 6000-byte bodies alone put the cut in the second element, so whole is 1.
    auto cut = format_zor_messages_block({{"a", "short"}, {"b", big}, {"c", big}});
    EXPECT_TRUE(cut.text.ends_with(common::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(cut.whole, 2u);  // the cut falls in the third element
    EXPECT_EQ(format_zor_messages_block({{"a", big}, {"b", big}}).whole, 1u);
    // Only the closing tag and banner are cut: every element is still whole.
    auto tail_cut = format_zor_messages_block({{"a", std::string(9400, 'x')}});
    EXPECT_TRUE(tail_cut.text.ends_with(common::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(tail_cut.whole, 1u);
    // A 9600-byte body reaches past where the cut falls, while the 9400-byte one above loses only
    // its closing tag and banner. So this element is not whole, and whole is 0.
    EXPECT_EQ(format_zor_messages_block({{"a", std::string(9600, 'y')}}).whole, 0u);
}

// The deferred message is delivered in the same block as the normal one, with its body escaped as
// format_zor_messages escapes it. The second run prints nothing because the first one drained the
// spool.
TEST(MessageHooks, PromptPrintsEveryPendingMessageOnceDeferredIncluded) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    queue("sam", "ann", "please reply", true);
    queue("sam", "sam-psyche", "a <note> & more");
    auto r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, format_zor_messages({{"ann", "please reply"}, {"sam-psyche", "a <note> & more"}}));
    EXPECT_TRUE(home.pending("sam").empty());
    auto again = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(again.out + again.err, "");
}

TEST(MessageHooks, ToolUsePrintsOneHookOutputLine) {
    HookHome home;
    home.perch("sam", PerchState::Listener);
    queue("sam", "ann", "line one\nline \"two\"");
    auto r = run_hook("hook-check", TOOL_INPUT);
    EXPECT_EQ(r.exit_code, 0);
    // The only newline is the last byte, so the JSON stays on one line even though the body holds
    // a line feed and quotes.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto line = common::types::parse_json_strict(r.out);
    ASSERT_TRUE(line) << r.out;
    // Both sides go through dump_compact, so the check compares content and not formatting.
    EXPECT_EQ(common::types::dump_compact(*line),
              common::types::dump_compact(common::types::Json{
                  {"hookSpecificOutput",
                   {{"hookEventName", "PreToolUse"},
                    {"additionalContext", format_zor_messages({{"ann", "line one\nline \"two\""}})}}}}));
    EXPECT_TRUE(home.pending("sam").empty());
}

TEST(MessageHooks, SilentWithoutAPerchOrAPendingMessage) {
    HookHome home;
    // The record's parent is one past agent_pid(), so the hooks do not treat "other" as theirs and
    // its message must stay queued.
    home.perch("other", PerchState::Live, "", std::nullopt, hooktest::agent_pid() + 1);
    queue("other", "ann", "not yours");
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        // Empty stdin still gives exit code 0 and no output.
        auto r = run_hook(hook, "");
        EXPECT_EQ(r.exit_code, 0) << hook;
        EXPECT_EQ(r.out + r.err, "") << hook;
    }
    EXPECT_EQ(home.pending("other"), std::vector<std::string>{"not yours"});
    // "sam" now has a perch but no queued message, so the hooks still print nothing.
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
        // Writes to /dev/full fail with ENOSPC. The hook still exits 0, and because the block
        // never reached stdout the message stays pending.
        auto r = testsupport::run_process({"/bin/sh", "-c", std::string("exec \"$ZOR_EXE\" ") + hook + " >/dev/full"});
        EXPECT_EQ(r.exit_code, 0) << hook << r.err;
        EXPECT_EQ(home.pending("sam"), std::vector<std::string>{"keep me"}) << hook;
    }
}

TEST(MessageHooks, ACutBlockLeavesTheMessagesItCutOffPending) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    std::string big(6000, 'x');
    queue("sam", "ann", "first");
    queue("sam", "bob", big);
    queue("sam", "cat", big);
    auto r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_TRUE(r.out.ends_with(common::hook_output::TRUNCATION_NOTICE)) << r.out.size();
    // As in the block test, the cut falls in cat's message. ann's and bob's are marked delivered,
    // and cat's stays for the next prompt, where it fits whole.
    EXPECT_EQ(home.pending("sam"), std::vector<std::string>{big});
    auto next = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(next.out, format_zor_messages({{"cat", big}}));
    // One message too long for any block is shown cut once, not at every prompt.
    queue("sam", "dan", std::string(12000, 'z'));
    EXPECT_TRUE(run_hook("hook-prompt", PROMPT_INPUT).out.ends_with(common::hook_output::TRUNCATION_NOTICE));
    // The 12000-byte message leaves the block with whole equal to 0, yet the spool is empty
    // afterwards, so it is not shown again.
    EXPECT_TRUE(home.pending("sam").empty());
}
