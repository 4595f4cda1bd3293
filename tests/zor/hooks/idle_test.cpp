/*
 * Tests the idle hook both in-process and as the "hook-idle" command. create_more_done_sentinel is
 * checked against a table of gates and for emptying an existing sentinel in place. With Stop
 * input, the hook compares a stored version sentinel with the newest version in the plugin's
 * CHANGELOG.md. When the sentinel is older, it posts one message from "version-change" to the
 * spool of the session's perch and moves the sentinel forward. Further cases cover Stop hooks
 * racing in one session and a changelog too large to read.
 */
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/idle.hpp"
#include "zor/hooks/version_changelog.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;

namespace {

// Saves a "listen" record with this process's pid and the given state and session, plus the
// perch's empty ready file, through the records module.
void write_record(const std::string& id, PerchState state, const std::string& session) {
    auto info = common::core::records::InfoJson::make(id, "listen", std::uint32_t(::getpid()), session, state, std::nullopt,
                                              std::nullopt);
    testsupport::write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    testsupport::write_file(common::core::kivery::ready_file(id), "");
}

}  // namespace

TEST(IdleSentinel, WrittenOnlyWhenEveryGateHolds) {
    struct Case {
        const char* name;
        std::optional<PerchState> state;  // nullopt: no record at all
        const char* session;
        bool psyche_ready;
        const char* echo_env;  // nullptr: unset
        bool expect;
    };
    // The last row passes every gate and each other row breaks one; an empty ZOR_ECHO_COMMUNE
    // behaves as unset.
    const Case cases[] = {
        {"no record", std::nullopt, "sess-uuid-1", true, nullptr, false},
        {"listener record", PerchState::Listener, "sess-uuid-1", true, nullptr, false},
        {"empty session", PerchState::Live, "", true, nullptr, false},
        {"psyche not ready", PerchState::Live, "sess-uuid-1", false, nullptr, false},
        {"inside echo commune", PerchState::Live, "sess-uuid-1", true, "1", false},
        {"empty guard value", PerchState::Live, "sess-uuid-1", true, "", true},
        {"all gates hold", PerchState::Live, "sess-uuid-1", true, nullptr, true},
    };
    for (const auto& c : cases) {
        // Every case starts in its own TempHome, so no sentinel carries over from the row before.
        testsupport::TempHome home;
        if (c.echo_env)
            home.env().set("ZOR_ECHO_COMMUNE", c.echo_env);
        else
            home.env().unset("ZOR_ECHO_COMMUNE");
        if (c.state)
            write_record("me", *c.state, c.session);
        // The psyche directory is made even when it is not ready, so the ready file alone is what
        // that row changes.
        fs::create_directories(common::core::kivery::perch_dir("me-psyche"));
        if (c.psyche_ready)
            testsupport::write_file(common::core::kivery::ready_file("me-psyche"), "");

        zor::hooks::idle::create_more_done_sentinel("me");
        auto sentinel = common::core::kivery::perch_dir("me-psyche") / ".more-done";
        EXPECT_EQ(fs::exists(sentinel), c.expect) << c.name;
        if (c.expect) {
            EXPECT_EQ(fs::file_size(sentinel), 0u) << c.name;
        }
        // The perch named in the call never gets a sentinel of its own.
        EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("me") / ".more-done")) << c.name;
    }
}

TEST(IdleSentinel, OverwriteEmptiesInPlaceAndNeverCreatesThePerch) {
    testsupport::TempHome home;
    home.env().unset("ZOR_ECHO_COMMUNE");
    write_record("me", PerchState::Live, "s");
    testsupport::write_file(common::core::kivery::ready_file("me-psyche"), "");
    auto sentinel = common::core::kivery::perch_dir("me-psyche") / ".more-done";
    // A sentinel that already has content, to show that the call truncates it.
    testsupport::write_file(sentinel, "old");
    struct stat before{};
    ASSERT_EQ(::stat(sentinel.c_str(), &before), 0);
    zor::hooks::idle::create_more_done_sentinel("me");
    struct stat after{};
    ASSERT_EQ(::stat(sentinel.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // same file: its creation time stays

    // "other" is live but has no psyche ready file, and the call must not make its psyche
    // directory.
    write_record("other", PerchState::Live, "s");
    zor::hooks::idle::create_more_done_sentinel("other");
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("other-psyche")));
}

// The Stop hook runs the version check for the session's own agent: the
// block arrives once, as a message from "version-change", and Stop never
// marks idleness.
TEST(StopHook, TellsTheSessionsAgentOfAnUpdateOnce) {
    using zor::hooks::version_changelog::read_sentinel;
    using zor::hooks::version_changelog::write_sentinel;
    const std::string stop = R"({"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false})";
    hooktest::HookHome home;
    // Found by its session only: no coding-agent process of ours owns it.
    home.perch("sam", PerchState::Live, "sess-1", std::nullopt, std::nullopt);
    testsupport::write_file(common::core::kivery::ready_file("sam-psyche"), "");
    const fs::path plugin = home.root() / "plugin";
    // Two version headings, newest first, 1.10.23 above 1.10.20, each with a date that the block
    // later quotes.
    testsupport::write_file(plugin / "CHANGELOG.md",
                            "# Changelog\n\n## [1.10.23] - 2026-12-15\n\n- new\n\n## [1.10.20] - 2026-11-01\n\n- old\n");
    home.env().set("CLAUDE_PLUGIN_ROOT", plugin.string());

    // First check: the version is only recorded.
    auto r = hooktest::run_hook("hook-idle", stop);
    // On this first run nothing is posted; the sentinel just takes the newest changelog version,
    // 1.10.23.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(home.pending("sam").empty());
    EXPECT_EQ(read_sentinel(), "1.10.23");

    // After an update from 1.10.20: one block, then nothing.
    ASSERT_TRUE(write_sentinel("1.10.20"));
    // Neither run prints on standard output; the first posts the block and moves the sentinel to
    // 1.10.23, so the second finds nothing new.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(hooktest::run_hook("hook-idle", stop).out, "");
    auto rows = common::msg::spool::peek_all("sam", common::core::kivery::kivery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "version-change");
    // old and new come from the sentinel and the newest heading; step_count is 1, matching the
    // single heading above 1.10.20.
    EXPECT_TRUE(rows->front().body.starts_with("<zoz-version-changelog>\n  <old>1.10.20</old>\n  <new>1.10.23</new>\n"
                                               "  <old_date>2026-11-01</old_date>\n  <new_date>2026-12-15</new_date>\n"
                                               "  <step_count>1</step_count>\n"))
        << rows->front().body;
    EXPECT_EQ(read_sentinel(), "1.10.23");
    // Stop does not mark idleness even though the psyche is ready.
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("sam-psyche") / ".more-done"));

    // A session without an agent leaves the update for a later Stop.
    ASSERT_TRUE(write_sentinel("1.10.20"));
    // "other" has no perch, so no agent takes the block and the sentinel stays at 1.10.20 for a
    // later Stop.
    hooktest::run_hook("hook-idle", R"({"session_id":"other","hook_event_name":"Stop"})");
    EXPECT_EQ(read_sentinel(), "1.10.20");

    // The idle notification still sets the sentinel, and checks no version.
    hooktest::run_hook("hook-idle", R"({"session_id":"sess-1","hook_event_name":"Notification"})");
    EXPECT_TRUE(fs::exists(common::core::kivery::perch_dir("sam-psyche") / ".more-done"));
    EXPECT_EQ(read_sentinel(), "1.10.20");
}

// Stop hooks of one session at once tell an update once: the check holds
// the sentinel's lock from its read to its move.
TEST(StopHook, StopHooksAtOnceTellAnUpdateOnce) {
    const std::string stop = R"({"session_id":"sess-1","hook_event_name":"Stop"})";
    hooktest::HookHome home;
    home.perch("sam", PerchState::Live, "sess-1", std::nullopt, std::nullopt);
    // The sentinel still ends each round at 1.10.23, so the newest version here does not come from
    // CLAUDE_PLUGIN_ROOT.
    home.env().unset("CLAUDE_PLUGIN_ROOT");
    // Each round stores a different older version, from 1.10.1 to 1.10.6, and races three Stop
    // hooks against it.
    for (int round = 1; round <= 6; ++round) {
        ASSERT_TRUE(zor::hooks::version_changelog::write_sentinel("1.10." + std::to_string(round)));
        std::vector<std::future<testsupport::RunResult>> hooks;
        for (int i = 0; i < 3; ++i)
            hooks.push_back(std::async(std::launch::async, [&] { return hooktest::run_hook("hook-idle", stop); }));
        for (auto& hook : hooks)
            EXPECT_EQ(hook.get().exit_code, 0);
        auto rows = common::msg::spool::peek_all("sam", common::core::kivery::kivery_dir());
        ASSERT_TRUE(rows);
        // Exactly one message per round, so after round 4 the spool holds 4 rows; without the lock
        // two hooks could both read the older version and post twice.
        EXPECT_EQ(rows->size(), std::size_t(round)) << "round " << round;
        EXPECT_EQ(zor::hooks::version_changelog::read_sentinel(), "1.10.23");
    }
}

// A 1 GB sparse CHANGELOG.md took the Stop hook 11 s: past the bound it is
// not read, the block says the changelog is not available, and a line says why.
TEST(StopHook, AHugeChangelogIsNotRead) {
    const std::string stop = R"({"session_id":"sess-1","hook_event_name":"Stop"})";
    hooktest::HookHome home;
    home.perch("sam", PerchState::Live, "sess-1", std::nullopt, std::nullopt);
    const fs::path changelog = home.root() / "plugin" / "CHANGELOG.md";
    testsupport::write_file(changelog, "# Changelog\n\n## [1.10.23] - 2026-12-15\n");
    // Grows the file to 1 GiB (1 << 30 bytes) without writing its data, far past the 4194304-byte
    // (4 MiB) bound the warning names.
    fs::resize_file(changelog, std::uintmax_t(1) << 30);
    home.env().set("CLAUDE_PLUGIN_ROOT", changelog.parent_path().string());
    ASSERT_TRUE(zor::hooks::version_changelog::write_sentinel("1.10.20"));

    auto r = hooktest::run_hook("hook-idle", stop);
    EXPECT_EQ(r.exit_code, 0);
    // Exit 0 with the warning as the only standard-error output: the size check ends the read, not
    // the hook.
    EXPECT_EQ(r.err, "WARNING: " + changelog.string() + " is over 4194304 bytes: changelog not read\n");
    auto rows = common::msg::spool::peek_all("sam", common::core::kivery::kivery_dir());
    ASSERT_TRUE(rows && rows->size() == 1u);
    // The block is still posted, once, with NOT_RESOLVED in place of the changelog path.
    EXPECT_NE(rows->front().body.find("<changelog_path>NOT_RESOLVED</changelog_path>"), std::string::npos)
        << rows->front().body;
}
