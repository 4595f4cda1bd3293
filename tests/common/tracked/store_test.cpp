// Seed bootstrap, worktree creation, re-attachment and the git-missing path.
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/doctor.hpp"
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

// A new file in the agent's worktree commits. Its git steps get the time a
// loaded machine needs: what this shows is a worktree that takes commits,
// not one git's speed (a save's own limit is 500 ms a git step).
bool commit_agent_payload_ok(TempHome& h, const std::string& id) {
    testsupport::write_file(trackedtest::agent_dir(h, id) / "later.txt", "later\n");
    auto r = common::tracked::commit::commit_agent_payload_with_timeout(id, {"later.txt"},
                                                                        "context-save: " + id + " later",
                                                                        std::chrono::seconds(30));
    if (!r)
        ADD_FAILURE() << r.error();
    return r.has_value();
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

namespace {

// A child that takes a1's worktree lock and keeps it 1.5 s. The last thing
// it does under the lock is leave a mark: a waiter that got the lock only
// after the holder let go finds it, whenever the kernel reaps the holder.
class A1sLockHolder {
public:
    explicit A1sLockHolder(const fs::path& dir) : held_(dir / "held"), let_go_(dir / "let-go") {
        pid_ = ::fork();
        if (pid_ == 0) {
            bool had = false;
            if (auto lock = lock_worktree(TrailerScope::Agent, "a1")) {
                had = true;
                testsupport::write_file(held_, "");
                ::usleep(1500 * 1000);
                testsupport::write_file(let_go_, "");
            }
            ::_exit(had ? 0 : 1);
        }
        for (int i = 0; pid_ > 0 && i < 3000 && !fs::exists(held_); ++i)  // 30 s at most
            ::usleep(10 * 1000);
    }
    ~A1sLockHolder() { (void)ended(); }
    // Whether the child has held the lock (false when fork failed or it could not take it).
    bool held() const { return pid_ > 0 && fs::exists(held_); }
    // Whether the holder was done under the lock.
    bool let_go() const { return fs::exists(let_go_); }
    // Waits for the child; true when it held the lock and ended well.
    bool ended() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    fs::path held_, let_go_;
    pid_t pid_ = -1;
};

// Agent a1 with history (note.txt, live_context.md "old"), whose entry was
// pruned behind its back, then edited: a folder a repair must keep whole.
// Returns the folder.
fs::path broken_folder_with_edits(TempHome& h) {
    const fs::path dir = trackedtest::agent_dir(h, "a1");
    EXPECT_TRUE(ensure_agent_worktree("a1").has_value());
    testsupport::write_file(dir / "note.txt", "from history\n");
    testsupport::write_file(dir / "live_context.md", "old\n");
    EXPECT_TRUE(commit_agent_payload("a1", {"note.txt", "live_context.md"}, "context-save: a1 old").has_value());
    fs::rename(dir, h.root() / "away");
    testsupport::run_process({"git", "-C", trackedtest::seed(h).string(), "worktree", "prune"});
    fs::rename(h.root() / "away", dir);
    testsupport::write_file(dir / "live_context.md", "uncommitted edit\n");
    testsupport::write_file(dir / "mine" / "user.txt", "the user's file\n");
    return dir;
}

// What a repair killed after its set-aside and `steps` more steps leaves.
fs::path killed_repair(TempHome& h, int steps) {
    const fs::path dir = broken_folder_with_edits(h);
    const fs::path aside = dir.parent_path() / "a1.repair-1-1";
    fs::rename(dir, aside);
    if (steps >= 1)
        trackedtest::git(trackedtest::seed(h), {"worktree", "add", "../agents/a1", "a-a1"});
    if (steps >= 2)
        fs::rename(aside / "mine", dir / "mine");
    if (steps >= 3) {
        fs::remove(dir / "live_context.md");
        fs::rename(aside / "live_context.md", dir / "live_context.md");
    }
    return aside;
}

bool any_repair_left(const fs::path& agents) {
    for (const auto& e : fs::directory_iterator(agents))
        if (e.path().filename().string().find(".repair-") != std::string::npos)
            return true;
    return false;
}

}  // namespace

// A repair killed at any step leaves its set-aside folder; the next call
// finishes it with the folder's files: the edit and the user's file are
// committed over the branch's, the branch's own files stay, nothing is left aside.
TEST(TrackedWorktree, RepairKilledAtAnyStepIsFinishedWithTheFoldersFiles) {
    struct Case {
        const char* what;
        std::function<void(TempHome&)> kill;
    };
    const std::vector<Case> cases{
        {"after setting the folder aside", [](TempHome& h) { killed_repair(h, 0); }},
        {"after attaching the branch", [](TempHome& h) { killed_repair(h, 1); }},
        {"while moving the files back", [](TempHome& h) { killed_repair(h, 2); }},
        {"before its commit", [](TempHome& h) { killed_repair(h, 3); }},
        {"during the worktree add (its checkout never finished)",
         [](TempHome& h) {
             killed_repair(h, 1);
             testsupport::write_file(trackedtest::seed(h) / "worktrees" / "a1" / "locked", "initializing\n");
             fs::remove(trackedtest::agent_dir(h, "a1") / "note.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        c.kill(h);
        const fs::path dir = trackedtest::agent_dir(h, "a1");

        auto wt = ensure_agent_worktree("a1");
        ASSERT_TRUE(wt.has_value()) << wt.error();
        EXPECT_EQ(git(dir, {"symbolic-ref", "--short", "HEAD"}), "a-a1");
        EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
        for (const auto& [file, text] : std::map<std::string, std::string>{{"live_context.md", "uncommitted edit\n"},
                                                                            {"mine/user.txt", "the user's file\n"},
                                                                            {"note.txt", "from history\n"}}) {
            EXPECT_EQ(testsupport::read_file(dir / file), text) << file;
            EXPECT_EQ(git(dir, {"show", "HEAD:" + file}) + "\n", text) << file;
        }
        EXPECT_NE(git(dir, {"log", "--format=%s"}).find("repair: a1 worktree"), std::string::npos);
        EXPECT_FALSE(any_repair_left(dir.parent_path()));
        EXPECT_TRUE(commit_agent_payload_ok(h, "a1"));
    }
}

// The repair checks its own commit: files a .gitignore in the folder leaves
// out are committed all the same, and a commit that fails is an error that
// leaves the files where they are, and the mark of the unfinished repair,
// until a later call commits them.
TEST(TrackedWorktree, RepairCommitsEverythingOrSaysItDidNot) {
    {
        SCOPED_TRACE("a .gitignore that matches the folder's files");
        TempHome h;
        const fs::path dir = broken_folder_with_edits(h);
        testsupport::write_file(dir / ".gitignore", "*.md\nmine/\n");
        ASSERT_TRUE(ensure_agent_worktree("a1").has_value());
        EXPECT_EQ(git(dir, {"show", "HEAD:live_context.md"}), "uncommitted edit");
        EXPECT_EQ(git(dir, {"show", "HEAD:mine/user.txt"}), "the user's file");
        EXPECT_EQ(git(dir, {"status", "--porcelain", "--ignored"}), "");
    }
    {
        SCOPED_TRACE("a commit git refuses (the branch's ref is locked)");
        TempHome h;
        killed_repair(h, 3);
        const fs::path dir = trackedtest::agent_dir(h, "a1");
        const fs::path ref_lock = trackedtest::seed(h) / "refs" / "heads" / "a-a1.lock";
        testsupport::write_file(ref_lock, "");
        const std::string before = git(trackedtest::seed(h), {"rev-parse", "a-a1"});

        auto wt = ensure_agent_worktree("a1");
        ASSERT_FALSE(wt.has_value());
        EXPECT_EQ(wt.error().kind, TrackedErrorKind::RepairUnfinished) << wt.error();
        EXPECT_NE(wt.error().message().find(dir.string()), std::string::npos) << wt.error();
        EXPECT_EQ(git(trackedtest::seed(h), {"rev-parse", "a-a1"}), before);
        EXPECT_EQ(testsupport::read_file(dir / "live_context.md"), "uncommitted edit\n");
        EXPECT_EQ(testsupport::read_file(dir / "mine" / "user.txt"), "the user's file\n");
        EXPECT_TRUE(any_repair_left(dir.parent_path()));
        // doctor names where the files are: moved in, not in the folder set aside.
        auto status = common::tracked::doctor::doctor_status();
        ASSERT_EQ(status.unfinished.size(), 1u);
        EXPECT_EQ(status.unfinished[0].files_at, std::vector<std::string>{dir.string()});
        // A session row is refused too, rather than written among them.
        EXPECT_FALSE(append_session_entry("a1", "s1", "boot").has_value());

        fs::remove(ref_lock);
        ASSERT_TRUE(ensure_agent_worktree("a1").has_value());
        EXPECT_EQ(git(dir, {"show", "HEAD:live_context.md"}), "uncommitted edit");
        EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
        EXPECT_FALSE(any_repair_left(dir.parent_path()));
    }
}

// A repair and a write of the same worktree take one lock: a session row
// waits while another process holds it, then repairs the folder under its
// own lock (taken again by the same thread) and lands.
TEST(TrackedWorktree, WritesWaitForTheWorktreesLock) {
    TempHome h;
    const fs::path dir = broken_folder_with_edits(h);
    A1sLockHolder holder(h.root());
    ASSERT_TRUE(holder.held());

    auto row = append_session_entry("a1", "s1", "boot");
    EXPECT_TRUE(holder.let_go()) << "the row was written while the holder worked";
    EXPECT_TRUE(holder.ended());
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(git(dir, {"show", "HEAD:live_context.md"}), "uncommitted edit");
    EXPECT_NE(testsupport::read_file(dir / "sessions.log").value_or("").find("\"s1\""), std::string::npos);
}

// A lock file removed while its holder works is made again only once that
// holder is done: the next writer waits for it, never goes on beside it on a
// new file. A .locks that is a link or a file is refused, named.
TEST(TrackedWorktree, TheWorktreeLockHoldsWhenItsFileIsRemoved) {
    {
        TempHome h;
        const fs::path file = trackedtest::tracked_root(h) / ".locks" / "agents-a1.lock";
        A1sLockHolder holder(h.root());
        ASSERT_TRUE(holder.held());
        ASSERT_TRUE(fs::remove(file));

        auto lock = lock_worktree(TrailerScope::Agent, "a1");
        EXPECT_TRUE(holder.let_go()) << "the lock was had while its holder worked";
        EXPECT_TRUE(holder.ended());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        EXPECT_TRUE(fs::is_regular_file(file));
    }
    struct Case {
        const char* what;
        std::function<void(TempHome&, const fs::path&)> plant;
        const char* says;
    };
    const std::vector<Case> cases{
        {"a link out of the home",
         [](TempHome& h, const fs::path& locks) {
             fs::create_directories(h.root() / "elsewhere");
             fs::create_directory_symlink(h.root() / "elsewhere", locks);
         },
         "is a symbolic link"},
        {"a file", [](TempHome&, const fs::path& locks) { testsupport::write_file(locks, "x\n"); }, "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        ASSERT_TRUE(ensure_seed().has_value());
        const fs::path locks = trackedtest::tracked_root(h) / ".locks";
        c.plant(h, locks);
        auto lock = lock_worktree(TrailerScope::Agent, "a1");
        ASSERT_FALSE(lock.has_value());
        EXPECT_NE(lock.error().message().find(locks.string() + " " + c.says), std::string::npos) << lock.error();
        auto row = append_session_entry("a1", "s1", "boot");
        ASSERT_FALSE(row.has_value());
        EXPECT_NE(row.error().message().find(locks.string()), std::string::npos) << row.error();
        EXPECT_FALSE(fs::exists(h.root() / "elsewhere" / "agents-a1.lock"));
    }
}

// A worktree whose .git names another repository's git directory (a copied
// home tree's names the original's seed; a hand-made one names a worktree of
// the user's project on a branch a-<id>) is repaired against this seed, and
// nothing is written into the repository it names.
TEST(TrackedWorktree, StoreWritesOnlyIntoItself) {
    struct Foreign {
        fs::path repo;      // the repository the .git names
        fs::path worktree;  // its worktree on a-a1
    };
    struct Case {
        const char* what;
        std::function<Foreign(TempHome&)> plant;
    };
    const std::vector<Case> cases{
        {"a copied home tree",
         [](TempHome& h) {
             EXPECT_TRUE(ensure_agent_worktree("a1").has_value());
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / "live_context.md", "original\n");
             EXPECT_TRUE(commit_agent_payload("a1", {"live_context.md"}, "context-save: a1 original"));
             const fs::path original = h.home();
             const fs::path copy = h.root() / "copy";
             testsupport::run_process({"cp", "-a", original.string(), copy.string()});
             // The copy is this home from now on; cp -a kept its .git files
             // naming the original's seed.
             h.env().set("VER_EZUD", copy.string());
             EXPECT_NE(testsupport::read_file(copy / "psyches" / "tracked" / "agents" / "a1" / ".git")
                           ->find(original.string()),
                       std::string::npos);
             return Foreign{original / "psyches" / "tracked" / "seed", original / "psyches" / "tracked" / "agents" / "a1"};
         }},
        {"a hand-made .git naming the user's project worktree on a-a1",
         [](TempHome& h) {
             testsupport::GitRepo user(h.work() / "proj");
             user.commit("one", "app.c", "int main;\n");
             const fs::path wt = h.work() / "proj-a1";
             user.git({"worktree", "add", "-b", "a-a1", wt.string()});
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / ".git",
                                     "gitdir: " + (user.path() / ".git" / "worktrees" / "proj-a1").string() + "\n");
             testsupport::write_file(trackedtest::agent_dir(h, "a1") / "live_context.md", "original\n");
             return Foreign{user.path() / ".git", wt};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        const Foreign foreign = c.plant(h);
        const std::string foreign_head = git(foreign.repo, {"rev-parse", "a-a1"});
        const std::string foreign_status = git(foreign.worktree, {"status", "--porcelain"});
        const auto foreign_files = paths_below(foreign.worktree, false);
        // This home's, the copy's in a copied one.
        const fs::path dir = common::core::kivery::agent_worktree_path("a1");
        const fs::path seed = common::core::kivery::seed_path();

        ASSERT_TRUE(ensure_agent_worktree("a1").has_value());
        testsupport::write_file(dir / "later.txt", "later\n");
        auto later = commit_agent_payload("a1", {"later.txt"}, "context-save: a1 later");
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_EQ(git(seed, {"show", "a-a1:later.txt"}), "later");
        EXPECT_EQ(git(seed, {"show", "a-a1:live_context.md"}), "original");
        EXPECT_EQ(git(foreign.repo, {"rev-parse", "a-a1"}), foreign_head);
        EXPECT_EQ(git(foreign.worktree, {"status", "--porcelain"}), foreign_status);
        EXPECT_EQ(paths_below(foreign.worktree, false), foreign_files);
        EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
    }
}

// The seed is a whole repository: fsck and a mirror clone succeed, also for
// a seed made before its first tree was written, once it is opened again.
TEST(TrackedSeed, SeedIsAWholeRepository) {
    TempHome h;
    ASSERT_TRUE(ensure_agent_worktree("a1").has_value());
    const fs::path seed = trackedtest::seed(h);
    auto whole = [&] {
        return testsupport::run_process({"git", "-C", seed.string(), "fsck", "--strict"}).exit_code == 0 &&
               testsupport::run_process({"git", "clone", "--quiet", "--mirror", seed.string(),
                                         (h.root() / ("mirror" + std::to_string(::rand()))).string()})
                       .exit_code == 0;
    };
    EXPECT_TRUE(whole());

    // As an older build left it: the tree hashed, never written.
    fs::remove(seed / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904");
    ASSERT_FALSE(whole());
    ASSERT_TRUE(ensure_seed().has_value());
    EXPECT_TRUE(whole());
}

// A folder that is a repository of its own keeps it: its files are
// committed, its .git directory stays beside as <id>.repo-<token>, which is no
// unfinished repair.
TEST(TrackedWorktree, ARepositoryInTheFolderStaysBeside) {
    TempHome h;
    ASSERT_TRUE(ensure_seed().has_value());
    const fs::path dir = trackedtest::agent_dir(h, "a1");
    testsupport::GitRepo own(dir);
    own.commit("theirs", "live_context.md", "its own\n");

    ASSERT_TRUE(ensure_agent_worktree("a1").has_value());
    EXPECT_EQ(git(dir, {"show", "HEAD:live_context.md"}), "its own");
    EXPECT_FALSE(any_repair_left(dir.parent_path()));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.parent_path()))
        if (e.path().filename().string().starts_with("a1.repo-"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(git(kept[0] / ".git", {"log", "--format=%s"}), "theirs");
    EXPECT_TRUE(commit_agent_payload_ok(h, "a1"));
}

// A repair finishes whatever the folder holds: a path git refuses to add (a
// repository of its own without a commit, a file git reads as .git) is kept
// aside beside the worktree, named, and the rest committed; a killed
// writer's temporary file is left out of the commit, and the next write of
// its file takes it away, leaving the worktree clean.
TEST(TrackedWorktree, ARepairFinishesWhateverTheFolderHolds) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::vector<std::string> kept;       // paths kept aside
        std::vector<std::string> committed;  // paths committed besides the usual
    };
    const std::string temp = testsupport::gone_writers_temp_name("live_context.md");
    const std::vector<Case> cases{
        {"a nested git init without a commit",
         [](const fs::path& dir) {
             testsupport::run_process({"git", "init", "-q", (dir / "sub").string()});
             testsupport::write_file(dir / "sub" / "f", "in the nested repository\n");
         },
         {"sub/f", "sub/.git/HEAD"},
         {}},
        {"a file named d/.GIT and another named e/.Git",
         [](const fs::path& dir) {
             testsupport::write_file(dir / "d" / ".GIT", "x\n");
             testsupport::write_file(dir / "d" / "ok.txt", "ok\n");
             testsupport::write_file(dir / "e" / ".Git", "y\n");
         },
         {"d/.GIT", "e/.Git"},
         {"d/ok.txt"}},
        {"a killed writer's temporary file",
         [&](const fs::path& dir) { testsupport::write_file(dir / temp, "half a wri"); },
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        const fs::path dir = broken_folder_with_edits(h);
        c.plant(dir);

        testing::internal::CaptureStderr();
        auto wt = ensure_agent_worktree("a1");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(wt.has_value()) << wt.error();
        EXPECT_FALSE(any_repair_left(dir.parent_path()));
        const std::string files = git(dir, {"ls-files"});
        for (const char* f : {"live_context.md", "mine/user.txt", "note.txt"})
            EXPECT_NE(files.find(f), std::string::npos) << f;
        for (const auto& f : c.committed)
            EXPECT_NE(files.find(f), std::string::npos) << f;
        EXPECT_EQ(files.find(".tmp"), std::string::npos) << files;

        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir.parent_path()))
            if (e.path().filename().string().starts_with("a1.kept-"))
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), c.kept.empty() ? 0u : 1u);
        for (const auto& f : c.kept) {
            EXPECT_TRUE(fs::exists(kept[0] / f)) << f;
            EXPECT_FALSE(fs::exists(dir / f)) << f;
            EXPECT_NE(err.find(kept[0].string()), std::string::npos) << err;
        }
        const auto aside = common::tracked::doctor::doctor_status().kept_aside;
        ASSERT_EQ(aside.size(), kept.size());
        if (!kept.empty()) {
            EXPECT_EQ(aside[0].kept, kept[0].string());
        }
        // The worktree is whole: a save commits, and the next write of the
        // context takes a killed writer's temporary file away.
        testsupport::write_file(dir / "live_context.md", "next save\n");
        (void)common::core::kivery::atomic_write_string(dir / "live_context.md", "next save\n");
        ASSERT_TRUE(commit_agent_payload("a1", {"live_context.md"}, "context-save: a1 next"));
        EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
    }
}

// Each git run of a repair has a limit that fits the folder, so a folder of
// many files, or of large ones, is repaired where the 2 s of a worktree's
// creation would cut git off (a slowed `git add` stands in for the work).
TEST(TrackedWorktree, ARepairsGitRunsHaveALimitThatFitsTheFolder) {
    using std::chrono::seconds;
    EXPECT_EQ(repair_timeout(0, 0), CREATE_TIMEOUT);
    EXPECT_GE(repair_timeout(10'000, 10'000 * 8), seconds(45));
    EXPECT_GE(repair_timeout(1, 300ull << 20), seconds(30));
    EXPECT_EQ(repair_timeout(100'000'000, 1ull << 50), REPAIR_TIMEOUT_MAX);

    // The folder's share comes from bytes git never reads: a 300 MB sparse
    // file in the git directory of a repository nested in it, which the add
    // takes as a link to its commit. Each run gets 2 s + 75 s; the slowed run,
    // `git diff --cached --quiet`, sleeps 2.5 s, past an ordinary run's 2 s,
    // and what is left of every run does next to nothing, however loaded.
    TempHome h;
    const fs::path dir = broken_folder_with_edits(h);
    const fs::path nested = dir / "nested";
    fs::create_directories(nested);
    git(nested, {"init", "-q", "-b", "main"});
    git(nested, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "one"});
    testsupport::write_file(nested / ".git" / "big", "");
    fs::resize_file(nested / ".git" / "big", 300ull << 20);
    testsupport::relay_git_through_fake(h.env(), h.root() / "fakebin");
    h.env().set("FAKE_GIT_SLOW_AT", "diff --cached").set("FAKE_GIT_SLEEP_MS", "2500");
    auto wt = ensure_agent_worktree("a1");
    ASSERT_TRUE(wt.has_value()) << wt.error();
    EXPECT_NE(git(dir, {"ls-files"}).find("nested"), std::string::npos);
    EXPECT_FALSE(any_repair_left(dir.parent_path()));
}
