// Seed bootstrap, worktree creation, re-attachment and the git-missing path.
#include <functional>
#include <map>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/tracked/commit.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/session.hpp"
#include "common/tracked/store.hpp"
#include "support/git_repo.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::commit;
using namespace common::tracked::error;
using namespace common::tracked::migrate;
using namespace common::tracked::session;
using namespace common::tracked::store;
using testsupport::TempHome;
using trackedtest::git;

namespace {

// A new file in the agent's worktree commits.
bool commit_agent_payload_ok(TempHome& h, const std::string& id) {
    testsupport::write_file(trackedtest::agent_dir(h, id) / "later.txt", "later\n");
    return commit_agent_payload(id, {"later.txt"}, "context-save: " + id + " later").has_value();
}

// After a first seed: `at` in the seed becomes a link to `target` (a copy of
// what was there, or an empty folder). Returns `target`.
fs::path replace_with_link(const fs::path& at, const fs::path& target, bool copy) {
    EXPECT_TRUE(ensure_seed().has_value());
    if (copy)
        fs::copy(at, target, fs::copy_options::recursive);
    fs::create_directories(target);
    fs::remove_all(at);
    fs::create_directory_symlink(target, at);
    return target;
}

// Every path below `dir`.
std::set<std::string> paths_below(const fs::path& dir, bool recursive) {
    std::set<std::string> out;
    if (recursive)
        for (const auto& e : fs::recursive_directory_iterator(dir))
            out.insert(e.path().string());
    else
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().string());
    return out;
}

}  // namespace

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

namespace {

// Runs `ensure_agent_worktree` for each id in a child process of its own, all
// released at once; true when every child succeeded.
bool ensure_all_at_once(const std::vector<std::string>& ids) {
    int gate[2];
    if (::pipe(gate) != 0)
        return false;
    std::vector<pid_t> children;
    for (const auto& id : ids) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // returns once the parent closes the gate
            ::_exit(ensure_agent_worktree(id) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool all = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

}  // namespace

// Creating the seed and the worktrees is safe against other creators: first
// calls that race on a fresh home all succeed and leave working worktrees.
TEST(TrackedStore, FirstCallsAtOnceAllSucceed) {
    struct Case {
        const char* what;
        std::vector<std::string> ids;
    };
    std::vector<std::string> different;
    for (int i = 1; i <= 12; ++i)
        different.push_back("a" + std::to_string(i));
    for (const Case& c : {Case{"one id twelve times", std::vector<std::string>(12, "a1")},
                          Case{"twelve ids", different}}) {
        SCOPED_TRACE(c.what);
        TempHome h;
        EXPECT_TRUE(ensure_all_at_once(c.ids));
        EXPECT_EQ(git(trackedtest::seed(h), {"rev-list", "--count", "main"}), "1");
        for (const auto& id : c.ids) {
            EXPECT_EQ(git(trackedtest::agent_dir(h, id), {"symbolic-ref", "--short", "HEAD"}), "a-" + id);
            EXPECT_TRUE(ensure_agent_worktree(id).has_value());
        }
        EXPECT_TRUE(commit_agent_payload_ok(h, c.ids.back()));
    }
}

// A folder at agents/<id> that is not an attached worktree of a-<id> is
// repaired by the next call: the branch is attached, the folder's files are
// kept and committed, and later calls and commits work.
TEST(TrackedWorktree, FolderThatIsNoWorktreeIsRepaired) {
    struct Case {
        const char* what;
        // Prepares the state; returns the files the folder must hold afterwards.
        std::function<std::map<std::string, std::string>(TempHome&)> prepare;
    };
    auto committed = [](TempHome& h, const std::string& id, const std::string& file, const std::string& text) {
        ASSERT_TRUE(ensure_agent_worktree(id).has_value());
        testsupport::write_file(trackedtest::agent_dir(h, id) / file, text);
        ASSERT_TRUE(commit_agent_payload(id, {file}, "context-save: " + id + " live_context").has_value());
    };
    const std::vector<Case> cases{
        {"a plain folder, no seed yet (a first save without git)",
         [](TempHome& h) {
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / "live_context.md", "kept ctx\n");
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / "info.json", "{}\n");
             return std::map<std::string, std::string>{{"live_context.md", "kept ctx\n"}, {"info.json", "{}\n"}};
         }},
        {"a plain folder where the branch has history",
         [&](TempHome& h) {
             committed(h, "a1", "note.txt", "from history\n");
             fs::remove_all(trackedtest::agent_dir(h, "a1"));
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / "live_context.md", "newer ctx\n");
             return std::map<std::string, std::string>{{"note.txt", "from history\n"},
                                                       {"live_context.md", "newer ctx\n"}};
         }},
        {"moved away, pruned by hand, moved back",
         [&](TempHome& h) {
             committed(h, "a1", "live_context.md", "ctx\n");
             fs::rename(trackedtest::agent_dir(h, "a1"), h.root() / "away");
             testsupport::run_process({"git", "-C", trackedtest::seed(h).string(), "worktree", "prune"});
             fs::rename(h.root() / "away", trackedtest::agent_dir(h, "a1"));
             return std::map<std::string, std::string>{{"live_context.md", "ctx\n"}};
         }},
        {"a checkout that git never finished (killed worktree add)",
         [&](TempHome& h) {
             committed(h, "a1", "note.txt", "from history\n");
             const fs::path admin = trackedtest::seed(h) / "worktrees" / "a1";
             testsupport::write_file(admin / "locked", "initializing\n");
             fs::remove(admin / "index");
             return std::map<std::string, std::string>{{"note.txt", "from history\n"}};
         }},
        {"a copy of another agent's worktree",
         [&](TempHome& h) {
             committed(h, "b1", "live_context.md", "b's ctx\n");
             fs::copy(trackedtest::agent_dir(h, "b1"), trackedtest::agent_dir(h, "a1"), fs::copy_options::recursive);
             return std::map<std::string, std::string>{{"live_context.md", "b's ctx\n"}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        const auto expected = c.prepare(h);
        const fs::path dir = trackedtest::agent_dir(h, "a1");
        const auto before = paths_below(dir.parent_path(), false);

        auto wt = ensure_agent_worktree("a1");
        ASSERT_TRUE(wt.has_value()) << wt.error();
        EXPECT_EQ(*wt, dir);
        EXPECT_EQ(git(dir, {"symbolic-ref", "--short", "HEAD"}), "a-a1");
        EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
        for (const auto& [file, text] : expected) {
            EXPECT_EQ(testsupport::read_file(dir / file), text) << file;
            EXPECT_EQ(git(dir, {"show", "HEAD:" + file}) + "\n", text) << file;
        }
        // Nothing set aside is left behind, and no other agent was touched.
        EXPECT_EQ(paths_below(dir.parent_path(), false), before);
        if (fs::exists(trackedtest::agent_dir(h, "b1"))) {
            EXPECT_EQ(git(trackedtest::agent_dir(h, "b1"), {"symbolic-ref", "--short", "HEAD"}), "a-b1");
            EXPECT_EQ(git(trackedtest::agent_dir(h, "b1"), {"status", "--porcelain"}), "");
        }
        EXPECT_TRUE(commit_agent_payload_ok(h, "a1"));
    }
}

// A seed that is a link, or a link inside it, would carry git's writes out of
// the store: refused before git runs, and what it names is left as it was.
TEST(TrackedSeed, LinkedSeedIsRefusedBeforeGitRuns) {
    struct Case {
        const char* what;
        // Plants the link; returns the directory it names.
        std::function<fs::path(TempHome&)> plant;
    };
    const std::vector<Case> cases{
        {"seed linked to the user's repository",
         [](TempHome& h) {
             testsupport::GitRepo user(h.work() / "proj");
             user.commit("one");
             fs::create_directories(trackedtest::tracked_root(h));
             fs::create_directory_symlink(user.path() / ".git", trackedtest::seed(h));
             return user.path() / ".git";
         }},
        {"seed linked to a copy elsewhere",
         [](TempHome& h) { return replace_with_link(trackedtest::seed(h), h.root() / "copy", true); }},
        {"the seed's logs linked elsewhere",
         [](TempHome& h) { return replace_with_link(trackedtest::seed(h) / "logs", h.root() / "elsewhere", false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        const fs::path target = c.plant(h);
        const auto files_before = paths_below(target, true);

        auto wt = ensure_agent_worktree("a1");
        ASSERT_FALSE(wt.has_value());
        EXPECT_EQ(wt.error().kind, TrackedErrorKind::Io);
        EXPECT_NE(wt.error().message().find("symbolic link"), std::string::npos) << wt.error();
        EXPECT_EQ(paths_below(target, true), files_before);
        EXPECT_FALSE(fs::exists(target.parent_path() / "agents"));
    }
}
