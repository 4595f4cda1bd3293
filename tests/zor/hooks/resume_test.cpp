// `zor session-resume` and the resume step of the SessionStart hook: which
// perches a new session is told about, and with which blocks.

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "live/agent_ids.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/resume.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using common::core::records::PidValue;
using hooktest::HookHome;
using hooktest::run_hook;

namespace {

// A process id that is surely gone: a child we waited for.
std::uint32_t dead_pid() {
    auto r = testsupport::run_process({"/bin/sh", "-c", "echo $$"});
    return static_cast<std::uint32_t>(std::stoul(r.out));
}

}  // namespace

TEST(SessionResume, TellsTheSessionAboutItsOwnLivePerchesOnly) {
    struct Case {
        const char* what;
        PerchState state;
        std::optional<PidValue> pid;  // default: a live process
        std::optional<std::uint32_t> parent;
        std::string want;  // the whole standard output
        bool roster;
    };
    const std::uint32_t me = hooktest::agent_pid();
    const std::uint32_t gone = dead_pid();
    const Case cases[] = {
        {"listener", PerchState::Listener, std::nullopt, me, zor::hooks::resume::active_perch_block("sam", false), false},
        {"capsule", PerchState::Capsule, std::nullopt, me, zor::hooks::resume::active_perch_block("sam", false), false},
        {"live, listener gone", PerchState::Live, PidValue::Marker("BUSY"), me,
         zor::hooks::resume::active_perch_block("sam", true) + zor::hooks::resume::orphan_warning_block("sam"), true},
        {"live", PerchState::Live, std::nullopt, me, zor::hooks::resume::active_perch_block("sam", true), true},
        {"no parent_pid", PerchState::Listener, std::nullopt, std::nullopt,
         zor::hooks::resume::active_perch_block("sam", false), false},
        {"another session's", PerchState::Live, std::nullopt, me + 1, "", false},
        {"dead listener", PerchState::Live, PidValue::Numeric(gone), me, "", false},
        {"psyche", PerchState::Psyche, std::nullopt, me, "", false},
        {"spine", PerchState::Spine, std::nullopt, me, "", false},
        {"touch", PerchState::Touch, std::nullopt, me, "", false},
    };
    for (const auto& c : cases) {
        HookHome home;
        home.perch("sam", c.state, "s", c.pid, c.parent);
        auto r = run_hook("session-resume", "{}");
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, c.want) << c.what;
        // Nothing on standard error, also when the live context's stamp finds
        // no repository or its store no git.
        EXPECT_EQ(r.err, "") << c.what;
        auto roster = home.work() / ".claude" / "LIVE_AGENT_IDS.json";
        EXPECT_EQ(fs::exists(roster), c.roster) << c.what;
        if (c.roster) {
            auto state = live::agent_ids::read_from(roster);
            EXPECT_EQ(state.version, 2u);
            ASSERT_EQ(state.ids.size(), 1u);
            EXPECT_EQ(state.ids[0].id, "sam");
            EXPECT_EQ(state.last_used, "");  // a re-attach is not a start
        }
    }
}

// A `.claude` that is a link (a cloned repository can carry one) is left
// alone, with one warning line; the session still hears of its perch.
TEST(SessionResume, ALinkedClaudeDirectoryGetsNoRoster) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    home.perch("ann", PerchState::Live);
    const fs::path elsewhere = home.root() / "linked-target";
    testsupport::write_file(elsewhere / "sam-commune.md", "not a drop of this project");
    fs::create_directory_symlink(elsewhere, home.work() / ".claude");
    auto r = run_hook("session-resume", "{}");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(zor::hooks::resume::active_perch_block("sam", true)), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "[zor] WARNING: .claude is a symbolic link; LIVE_AGENT_IDS.json left alone\n");
    EXPECT_EQ(r.out.find("not a drop of this project"), std::string::npos) << r.out;
    // Nothing written or taken there.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sam-commune.md"});
}

TEST(SessionResume, WorkerPerchesAreSkippedAndSeveralPerchesPrintInTurn) {
    HookHome home;
    home.perch("sam-w1", PerchState::Working);
    home.perch("ann", PerchState::Listener);
    home.perch("bob", PerchState::Listener);
    auto r = run_hook("session-resume", "");
    EXPECT_EQ(r.out.find("sam-w1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<zor-active-perch id=\"ann\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<zor-active-perch id=\"bob\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.size(), zor::hooks::resume::active_perch_block("ann", false).size() * 2);
}

TEST(SessionResume, LiveContextFollowsTheBlockWithoutItsTrailingBreaks) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    auto ctx = common::core::kivery::agent_worktree_path("sam") / "live_context.md";
    testsupport::write_file(ctx, "Working on the parser.\n\n\n");
    auto r = run_hook("session-resume", "");
    std::string block = zor::hooks::resume::active_perch_block("sam", true);
    ASSERT_TRUE(r.out.starts_with(block + "<psyche-context id=\"sam\">\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Working on the parser.</psyche-context>\n")) << r.out;
}

// The resume step writes nothing to standard error: what a stored context
// could not show as stored goes with it into its block. A context with a
// byte that is not UTF-8 had been left out as if there were none.
TEST(SessionResume, AContextThatIsNotUtf8IsInjectedWithItsWarning) {
    HookHome home;
    home.perch("sam", PerchState::Live);
    auto ctx = common::core::kivery::agent_worktree_path("sam") / "live_context.md";
    testsupport::write_file(ctx, "caf\xe9 note\n");
    auto r = run_hook("session-resume", "");
    EXPECT_EQ(r.err, "");
    const std::string block = "<psyche-context id=\"sam\">\nWARNING: " + ctx.string() +
                              " is not valid UTF-8 (byte 0xe9 at offset 3); shown with each bad byte as U+FFFD\n<current ";
    EXPECT_NE(r.out.find(block), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/>\ncaf\uFFFD note</psyche-context>\n"), std::string::npos) << r.out;
}

TEST(SessionResume, BlockTexts) {
    std::string live = zor::hooks::resume::active_perch_block("sam", true);
    EXPECT_NE(live.find("/zoz:commune (canonical \xE2\x80\x94 Write tool to .claude/sam-commune.md per the skill)"),
              std::string::npos);
    EXPECT_NE(live.find("You are Self. Your Psyche (sam-psyche) monitors you in the background.\n"),
              std::string::npos);
    EXPECT_TRUE(live.ends_with("DO NOT run /zoz:live or /zoz:listen -- your session is already active.\n"
                               "</zor-active-perch>\n"));
    EXPECT_NE(zor::hooks::resume::orphan_warning_block("sam").find("description \xC2\xAB zoz event \xC2\xBB:\n"
                                                            "$ZOR poll sam listen --live\n"),
              std::string::npos);
    EXPECT_EQ(zor::hooks::resume::psyche_context_block("sam", "a\nb \n\t\n"), "<psyche-context id=\"sam\">\na\nb</psyche-context>\n");
}
