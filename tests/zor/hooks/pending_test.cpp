// The hooks that hand an agent its pending messages (`zor hook-prompt`,
// `zor hook-check`); the spool drain they use and the block they print are
// checked beside their modules.

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/spool.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/pending.hpp"

namespace fs = std::filesystem;
using common::events::hook_output::format_zor_messages;
using common::core::records::PerchState;
using hooktest::HookHome;
using hooktest::queue;
using hooktest::run_hook;

namespace {

const std::string PROMPT_INPUT =
    R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"/w","transcript_path":"/t"})";
const std::string TOOL_INPUT =
    R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";

}  // namespace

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
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto line = common::core::json::parse_strict(r.out);
    ASSERT_TRUE(line) << r.out;
    EXPECT_EQ(common::core::json::dump_compact(*line),
              common::core::json::dump_compact(common::core::json::Json{
                  {"hookSpecificOutput",
                   {{"hookEventName", "PreToolUse"},
                    {"additionalContext", format_zor_messages({{"ann", "line one\nline \"two\""}})}}}}));
    EXPECT_TRUE(home.pending("sam").empty());
}

TEST(MessageHooks, SilentWithoutAPerchOrAPendingMessage) {
    HookHome home;
    home.perch("other", PerchState::Live, "", std::nullopt, hooktest::agent_pid() + 1);
    queue("other", "ann", "not yours");
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        auto r = run_hook(hook, "");
        EXPECT_EQ(r.exit_code, 0) << hook;
        EXPECT_EQ(r.out + r.err, "") << hook;
    }
    EXPECT_EQ(home.pending("other"), std::vector<std::string>{"not yours"});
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
    EXPECT_TRUE(r.out.ends_with("</zor_message>\n</zor_messages>\n" +
                                std::string(common::events::hook_output::TRUNCATION_NOTICE)))
        << r.out.size();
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
    for (int i = 0; big.size() < 20 * 1024; ++i)
        big += "line " + std::to_string(i) + " <&>\n";
    queue("sam", "dan", big);
    queue("sam", "eve", "small one");
    for (const char* hook : {"hook-prompt", "hook-check"}) {
        auto r = run_hook(hook, hook == std::string("hook-prompt") ? PROMPT_INPUT : TOOL_INPUT);
        EXPECT_EQ(r.exit_code, 0) << hook << r.err;
        std::string text = r.out;
        if (hook == std::string("hook-check"))
            text = common::core::json::parse_strict(r.out)
                       .value()["hookSpecificOutput"]["additionalContext"]
                       .get<std::string>();
        auto file = hook_output::whole_message_file("sam", hook == std::string("hook-prompt") ? 1 : 3);
        // Cut, but closed: the block stays well formed.
        EXPECT_TRUE(text.ends_with("</zor_message>\n</zor_messages>\n" + hook_output::whole_message_notice(file)))
            << hook << text.substr(9000);
        EXPECT_LE(text.size(), hook_output::MAX_BLOCK_BYTES + hook_output::TRUNCATION_NOTICE.size()) << hook;
        EXPECT_NE(text.find("<zor_message from=\"dan\""), std::string::npos) << hook;
        EXPECT_EQ(text.find("small one"), std::string::npos) << hook;
        EXPECT_EQ(testsupport::read_file(file), big) << hook;
        EXPECT_EQ(home.pending("sam"), std::vector<std::string>{"small one"}) << hook;
        auto next = run_hook("hook-prompt", PROMPT_INPUT);
        EXPECT_EQ(next.out, format_zor_messages({{"eve", "small one"}})) << hook;
        queue("sam", "dan", big);
        queue("sam", "eve", "small one");
    }
}

// `claude --resume` runs the session in a new process, which no perch record
// names: the hooks find the perch by the session id the record holds, and a
// cache entry that no longer tells the truth is passed over.
TEST(MessageHooks, AResumedSessionFindsItsPerchByItsSessionId) {
    const std::string session = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const auto ended = hooktest::agent_pid() + 1;  // the process the session ran in before
    struct Case {
        const char* name;
        std::string cache;  // the session cache's text, empty for none
    };
    const Case cases[] = {
        {"no cache", ""},
        {"cache names another perch", R"({")" + session + R"(":"other"})"},
        {"cache names a perch that is gone", R"({")" + session + R"(":"gone"})"},
        {"cache names the perch", R"({")" + session + R"(":"sam"})"},
    };
    for (const auto& c : cases) {
        for (const char* hook : {"hook-prompt", "hook-check"}) {
            HookHome home;
            home.perch("sam", PerchState::Live, session, std::nullopt, ended);
            home.perch("other", PerchState::Listener, "another-session", std::nullopt, ended);
            queue("sam", "ann", "for the resumed session");
            queue("other", "ann", "not yours");
            if (!c.cache.empty())
                testsupport::write_file(common::events::hook_output::session_cache_path(), c.cache);
            const std::string input = R"({"session_id":")" + session + R"(","hook_event_name":"x","prompt":"hi"})";
            auto r = run_hook(hook, input);
            EXPECT_EQ(r.exit_code, 0) << c.name << " " << hook << r.err;
            EXPECT_NE(r.out.find(">for the resumed session</zor_message>"), std::string::npos)
                << c.name << " " << hook << ": " << r.out;
            EXPECT_TRUE(home.pending("sam").empty()) << c.name << " " << hook;
            EXPECT_EQ(home.pending("other"), std::vector<std::string>{"not yours"}) << c.name << " " << hook;
            EXPECT_EQ(home.record("other").session_id, "another-session") << c.name << " " << hook;
        }
    }
}

// Without a record of the session, the perch of this coding-agent process is
// the session's (its id rotated under the same process) and records it.
TEST(MessageHooks, ANewSessionIdOfTheSameProcessMovesItsPerch) {
    HookHome home;
    home.perch("sam", PerchState::Live, "the-earlier-session");
    queue("sam", "ann", "still yours");
    auto r = run_hook("hook-check", R"({"session_id":"the-new-session","tool_name":"Bash"})");
    EXPECT_NE(r.out.find("still yours"), std::string::npos) << r.out;
    EXPECT_EQ(home.record("sam").session_id, "the-new-session");
    queue("sam", "ann", "found by the session now");
    EXPECT_NE(run_hook("hook-prompt", R"({"session_id":"the-new-session"})").out.find("found by the session now"),
              std::string::npos);
}
