// The hooks that hand an agent its pending messages (`zor hook-prompt`,
// `zor hook-check`); the spool drain they use and the block they print are
// checked beside their modules.

#include <algorithm>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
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

std::string input_of(const std::string& session) {
    return R"({"session_id":")" + session + R"(","hook_event_name":"x","prompt":"hi","tool_name":"Bash"})";
}

// The block a hook printed: as it is for a prompt, the context of its JSON
// line for a tool use.
std::string block_of(const std::string& hook, const std::string& out) {
    if (hook != "hook-check" || out.empty())
        return out;
    auto line = common::core::json::parse_strict(out);
    EXPECT_TRUE(line) << out;
    return line ? (*line)["hookSpecificOutput"]["additionalContext"].get<std::string>() : std::string();
}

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

// A session that holds several perches (it set one up, then took another)
// gets the messages of each, in one block whose elements name their perch;
// a perch another session holds now is not this one's.
TEST(MessageHooks, ASessionWithSeveralPerchesGetsTheMessagesOfEach) {
    const auto here = hooktest::agent_pid();
    const auto ended = here + 1;     // the process a resumed session ran in before
    const auto elsewhere = here + 2;  // another session's process
    struct Perch {
        std::string id, session;
        std::uint32_t parent;
    };
    struct Case {
        const char* name;
        std::vector<Perch> perches;
        std::string session;             // the hook's
        std::vector<std::string> shown;  // the perches whose message it shows
    };
    const Case cases[] = {
        {"set up one, took another", {{"bob", "Y", here}, {"carol", "Y", here}, {"dave", "X", elsewhere}}, "Y",
         {"bob", "carol"}},
        {"resumed in a new process", {{"bob", "Y", ended}, {"carol", "Y", ended}, {"dave", "X", elsewhere}}, "Y",
         {"bob", "carol"}},
        {"cleared: one record has the new id", {{"bob", "Y2", here}, {"carol", "Y", here}}, "Y2", {"bob", "carol"}},
        {"the session carol was taken from", {{"bob", "X", elsewhere}, {"carol", "Y", ended}}, "X", {"bob"}},
    };
    for (const auto& c : cases) {
        for (const std::string hook : {"hook-prompt", "hook-check"}) {
            SCOPED_TRACE(std::string(c.name) + " " + hook);
            HookHome home;
            for (const auto& p : c.perches) {
                home.perch(p.id, PerchState::Live, p.session, std::nullopt, p.parent);
                queue(p.id, "ann", "for " + p.id);
            }
            auto r = run_hook(hook, input_of(c.session));
            EXPECT_EQ(r.exit_code, 0) << r.err;
            const std::string block = block_of(hook, r.out);
            if (c.shown.size() == 1)
                EXPECT_EQ(block, format_zor_messages({{"ann", "for " + c.shown.front()}}));
            for (const auto& p : c.perches) {
                const bool shown = std::ranges::find(c.shown, p.id) != c.shown.end();
                const std::string element = "<zor_message from=\"ann\" to=\"" + p.id +
                                            "\" priority=\"high\">for " + p.id + "</zor_message>";
                EXPECT_EQ(block.find(c.shown.size() > 1 ? element : ">for " + p.id + "<") != std::string::npos, shown)
                    << p.id << ": " << block;
                EXPECT_EQ(home.pending(p.id).empty(), shown) << p.id;
                // A perch of this process follows the session it now runs.
                if (shown && p.parent == here)
                    EXPECT_EQ(home.record(p.id).session_id, c.session) << p.id;
            }
            EXPECT_EQ(run_hook(hook, input_of(c.session)).out, "");
        }
    }
}

// README step 2 as it happens: the session's first prompt finds its one
// perch (and the lookup keeps that answer), then the session takes a second
// perch; the next prompt hands out the messages of both.
TEST(MessageHooks, APerchTakenAfterAPromptJoinsTheSessionsBlock) {
    HookHome home;
    home.perch("bob", PerchState::Live, "Y");
    queue("bob", "ann", "one");
    EXPECT_EQ(run_hook("hook-prompt", input_of("Y")).out, format_zor_messages({{"ann", "one"}}));
    {
        // The answer kept: the next prompt reads no record list.
        testsupport::EnvGuard env;
        env.set("ZOZ_TRACE", "1");
        auto again = run_hook("hook-prompt", input_of("Y"));
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err.find("perch listing"), std::string::npos) << again.err;
    }
    auto took = testsupport::run_zor({"poll", "carol", "--setup", "--session-id", "Y", "--pulse-interval", "0"});
    ASSERT_EQ(took.exit_code, 0) << took.err;
    queue("carol", "alice", "hi");
    auto r = run_hook("hook-check", input_of("Y"));
    const std::string block = block_of("hook-check", r.out);
    EXPECT_NE(block.find("<zor_message from=\"alice\" to=\"carol\" priority=\"high\">hi</zor_message>"),
              std::string::npos)
        << block;
    EXPECT_TRUE(home.pending("carol").empty());
}

// A perch of the session whose `ready` comes only after a prompt (a setup
// between its record and its marker) is not left out of later prompts.
TEST(MessageHooks, APerchReadyOnlyAfterAPromptIsNotMissed) {
    HookHome home;
    home.perch("bob", PerchState::Live, "Y");
    home.perch("carol", PerchState::Listener, "Y");
    fs::remove(common::core::kivery::ready_file("carol"));
    queue("bob", "ann", "one");
    queue("carol", "alice", "hi");
    EXPECT_EQ(run_hook("hook-prompt", input_of("Y")).out, format_zor_messages({{"ann", "one"}}));
    testsupport::write_file(common::core::kivery::ready_file("carol"), "");
    EXPECT_NE(run_hook("hook-prompt", input_of("Y")).out.find("to=\"carol\" priority=\"high\">hi<"),
              std::string::npos);
    EXPECT_TRUE(home.pending("carol").empty());
}

// The cap holds for the whole block of several perches; what it leaves out
// stays queued in its perch's spool for the next block.
TEST(MessageHooks, ThePerchesOfOneBlockShareItsCap) {
    HookHome home;
    home.perch("bob", PerchState::Live, "Y");
    home.perch("carol", PerchState::Listener, "Y");
    const std::string big(6000, 'x');
    queue("bob", "ann", big);
    queue("carol", "eve", big);
    std::vector<std::string> shown;
    for (int i = 0; i < 2; ++i) {
        auto block = run_hook("hook-prompt", input_of("Y")).out;
        EXPECT_LE(block.size(), common::events::hook_output::MAX_BLOCK_BYTES +
                                    common::events::hook_output::TRUNCATION_NOTICE.size());
        for (const std::string id : {"bob", "carol"})
            if (block.find("to=\"" + id + "\"") != std::string::npos)
                shown.push_back(id);
        EXPECT_EQ(shown.size(), std::size_t(i + 1)) << block.substr(0, 200);
        EXPECT_EQ(home.pending("bob").size() + home.pending("carol").size(), std::size_t(1 - i));
    }
    std::ranges::sort(shown);
    EXPECT_EQ(shown, (std::vector<std::string>{"bob", "carol"}));
}

// Oldest first across the perches: a message of one perch too long for a
// block with others is shown in its turn, not held back for good by another
// perch that has a new message at every prompt.
TEST(MessageHooks, ALongMessageOfOnePerchIsNotHeldBackByAnothersStream) {
    HookHome home;
    home.perch("bob", PerchState::Live, "Y");
    home.perch("carol", PerchState::Listener, "Y");
    queue("carol", "eve", "HEAD " + std::string(1 << 16, 'y'));
    queue("carol", "eve", "small for carol");
    {  // queued a while before bob's
        auto db = common::msg::sqlite::Connection::open(
            common::msg::spool::spool_file("carol", common::core::kivery::kivery_dir()));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("UPDATE messages SET created_at = created_at - 10"));
    }
    std::vector<std::string> blocks;
    for (int i = 0; i < 3; ++i) {
        queue("bob", "ann", "bob " + std::to_string(i));
        blocks.push_back(run_hook("hook-prompt", input_of("Y")).out);
    }
    EXPECT_TRUE(blocks[0].starts_with("<zor_messages>\n<zor_message from=\"eve\" to=\"carol\" priority=\"high\">HEAD"))
        << blocks[0].substr(0, 200);
    EXPECT_EQ(blocks[0].find("bob 0"), std::string::npos);
    EXPECT_LT(blocks[1].find("small for carol"), blocks[1].find("bob 0"));
    EXPECT_NE(blocks[1].find("bob 1"), std::string::npos);
    EXPECT_NE(blocks[2].find("bob 2"), std::string::npos);
    EXPECT_TRUE(home.pending("carol").empty());
    EXPECT_TRUE(home.pending("bob").empty());
}

// A message too long for any block is in exactly one block: not cut at the
// end of a block of shorter ones (and so shown twice), but left out of it,
// then shown cut alone with the file that holds its whole text.
TEST(MessageHooks, AMessageTooLongForAnyBlockIsShownOnce) {
    namespace hook_output = common::events::hook_output;
    HookHome home;
    home.perch("sam", PerchState::Live);
    const std::string big = "HEAD-OF-THE-LONG-ONE " + std::string(1 << 20, 'y');
    for (const std::string body : {"one", "two", "three"})
        queue("sam", "ann", body);
    queue("sam", "dan", big);
    std::vector<std::string> blocks;
    for (int i = 0; i < 3; ++i)
        blocks.push_back(run_hook("hook-prompt", PROMPT_INPUT).out);
    EXPECT_EQ(blocks[0], "<zor_messages>\n"
                         "<zor_message from=\"ann\" priority=\"high\">one</zor_message>\n"
                         "<zor_message from=\"ann\" priority=\"high\">two</zor_message>\n"
                         "<zor_message from=\"ann\" priority=\"high\">three</zor_message>\n"
                         "</zor_messages>\n" +
                             std::string(hook_output::TRUNCATION_NOTICE));
    const auto file = hook_output::whole_message_file("sam", 4);
    EXPECT_TRUE(blocks[1].starts_with("<zor_messages>\n<zor_message from=\"dan\" priority=\"high\">HEAD-OF"));
    EXPECT_TRUE(blocks[1].ends_with("</zor_message>\n</zor_messages>\n" + hook_output::whole_message_notice(file)));
    EXPECT_EQ(testsupport::read_file(file), big);
    EXPECT_EQ(blocks[2], "");
    std::size_t heads = 0;
    for (const auto& b : blocks)
        heads += b.find("HEAD-OF-THE-LONG-ONE") != std::string::npos;
    EXPECT_EQ(heads, 1u);
    EXPECT_TRUE(home.pending("sam").empty());
}

// Without the file for its whole text, such a message is not shown at all:
// the block says messages wait, and it stays queued until the file can be
// written.
TEST(MessageHooks, AMessageTooLongWhoseFileCantBeWrittenIsNotShown) {
    namespace hook_output = common::events::hook_output;
    HookHome home;
    home.perch("sam", PerchState::Live);
    const std::string big = "HEAD " + std::string(20000, 'y');
    queue("sam", "dan", big);
    const auto file = hook_output::whole_message_file("sam", 1);
    fs::create_directories(file / "in-the-way");  // no file can be put there
    auto r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_EQ(r.out, "<zor_messages>\n</zor_messages>\n" + std::string(hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(home.pending("sam"), std::vector<std::string>{big});
    fs::remove_all(file);
    r = run_hook("hook-prompt", PROMPT_INPUT);
    EXPECT_TRUE(r.out.ends_with(hook_output::whole_message_notice(file))) << r.out.substr(0, 100);
    EXPECT_TRUE(home.pending("sam").empty());
}
