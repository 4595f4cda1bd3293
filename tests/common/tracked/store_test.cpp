// Seed bootstrap, worktree creation, re-attachment and the git-missing path.
#include <gtest/gtest.h>

#include "common/tracked/commit.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/session.hpp"
#include "common/tracked/store.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::commit;
using namespace common::tracked::error;
using namespace common::tracked::migrate;
using namespace common::tracked::session;
using namespace common::tracked::store;
using testsupport::TempHome;
using trackedtest::git;

TEST(TrackedSeed, BootstrapOnceWithConfigAndIdentity) {
    TempHome h;
    auto first = ensure_seed();
    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path seed = trackedtest::seed(h);
    EXPECT_EQ(*first, seed);
    EXPECT_TRUE(fs::exists(seed / "HEAD"));
    EXPECT_EQ(git(seed, {"rev-list", "--count", "main"}), "1");
    EXPECT_EQ(git(seed, {"log", "-1", "--format=%s|%an|%ae|%cn", "main"}),
              "init: tracked seed|vav-edirarudu|" + std::string(TRACKED_COMMITTER_EMAIL) + "|vav-edirarudu");
    EXPECT_EQ(git(seed, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git(seed, {"config", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git(seed, {"config", "core.autocrlf"}), "false");
    EXPECT_EQ(git(seed, {"config", "core.eol"}), "lf");
    const std::string main_id = git(seed, {"rev-parse", "main"});

    auto second = ensure_seed();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(git(seed, {"rev-parse", "main"}), main_id);
    EXPECT_EQ(git(seed, {"rev-list", "--count", "main"}), "1");
    // Nothing to migrate: no agents tree appears.
    EXPECT_FALSE(fs::exists(trackedtest::tracked_root(h) / "agents"));
}

TEST(TrackedSeed, HalfMadeSeedIsFinished) {
    TempHome h;
    const fs::path seed = trackedtest::seed(h);
    fs::create_directories(seed.parent_path());
    // Creation that stopped right after "init": HEAD exists, main does not.
    testsupport::run_process({"git", "init", "--bare", "-q", seed.string()});
    ASSERT_TRUE(fs::exists(seed / "HEAD"));
    ASSERT_TRUE(ensure_seed().has_value());
    EXPECT_EQ(git(seed, {"log", "-1", "--format=%s", "refs/heads/main"}), "init: tracked seed");
    auto wt = ensure_agent_worktree("agent1");
    ASSERT_TRUE(wt.has_value()) << wt.error();
    EXPECT_TRUE(fs::exists(*wt / ".git"));
}

TEST(TrackedWorktree, InvalidIdTouchesNothing) {
    TempHome h;
    for (const char* bad : {"../etc", "", "a/b"}) {
        for (auto r : {ensure_agent_worktree(bad), ensure_project_worktree(bad)}) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), TrackedError::invalid_id(bad));
        }
    }
    EXPECT_FALSE(fs::exists(trackedtest::tracked_root(h) / "agents"));
    EXPECT_FALSE(fs::exists(trackedtest::tracked_root(h) / "projects"));
    EXPECT_FALSE(fs::exists(trackedtest::seed(h)));
}

TEST(TrackedWorktree, AgentCreateReuseAndReattach) {
    TempHome h;
    auto wt = ensure_agent_worktree("agent_007");
    ASSERT_TRUE(wt.has_value()) << wt.error();
    const fs::path dir = trackedtest::agent_dir(h, "agent_007");
    EXPECT_EQ(*wt, dir);
    EXPECT_TRUE(fs::exists(dir / ".git"));
    EXPECT_EQ(git(dir, {"symbolic-ref", "--short", "HEAD"}), "a-agent_007");
    const fs::path admin = trackedtest::seed(h) / "worktrees";

    auto again = ensure_agent_worktree("agent_007");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, dir);
    EXPECT_EQ(std::distance(fs::directory_iterator(admin), fs::directory_iterator()), 1);

    // A commit on the branch, then the folder is deleted by hand: the next call
    // re-attaches the existing branch with its history.
    testsupport::write_file(dir / "note.txt", "kept\n");
    ASSERT_TRUE(commit_agent_payload("agent_007", {"note.txt"}, "context-save: agent_007 live_context").has_value());
    fs::remove_all(dir);
    auto back = ensure_agent_worktree("agent_007");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(fs::exists(dir / ".git"));
    EXPECT_EQ(testsupport::read_file(dir / "note.txt"), "kept\n");
    EXPECT_EQ(git(dir, {"symbolic-ref", "--short", "HEAD"}), "a-agent_007");
}

TEST(TrackedWorktree, ProjectWorktreeHasUnprefixedFolder) {
    TempHome h;
    auto wt = ensure_project_worktree("vivizo_duzuv_ara");
    ASSERT_TRUE(wt.has_value()) << wt.error();
    const fs::path dir = trackedtest::tracked_root(h) / "projects" / "vivizo_duzuv_ara";
    EXPECT_EQ(*wt, dir);
    EXPECT_TRUE(fs::exists(dir / ".git"));
    EXPECT_EQ(git(dir, {"symbolic-ref", "--short", "HEAD"}), "p-vivizo_duzuv_ara");
}

TEST(TrackedWorktree, GitMissingWarnsOncePerProcess) {
    TempHome h;
    const fs::path empty = h.root() / "nobin";
    fs::create_directories(empty);
    h.env().set("PATH", empty.string());
    testing::internal::CaptureStderr();
    auto a = ensure_agent_worktree("agent1");
    auto b = ensure_agent_worktree("agent2");
    auto s = append_session_entry("agent1", "uuid", "boot");
    // The migration still succeeds and leaves the legacy file in place.
    testsupport::write_file(trackedtest::tracked_root(h) / "legacy1.md", "# ctx\n");
    auto m = migrate_legacy(true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, TrackedErrorKind::GitUnavailable);
    EXPECT_EQ(b.error().kind, TrackedErrorKind::GitUnavailable);
    EXPECT_EQ(s.error().kind, TrackedErrorKind::GitUnavailable);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, 0u);
    EXPECT_TRUE(fs::exists(trackedtest::tracked_root(h) / "legacy1.md"));
    const std::string warning =
        "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n";
    size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
}
