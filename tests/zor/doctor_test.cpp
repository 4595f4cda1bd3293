// `zor doctor`: the tracked-layout rows against real worktrees, and --fix.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/tracked/store.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/doctor.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;
using zor::doctor::DiagRow;
using zor::doctor::DiagStatus;

namespace {

// The perch, registry and spool rows of a home tree with none.
const std::string QUIET_STORES =
    "PASS perches: 0 live, 0 stale\nPASS registry: 0 live, 0 stale\nPASS spools: 0 checked, 0 damaged\n";

// Index of the row named `name`, or -1.
int find_row(const std::vector<DiagRow>& rows, const std::string& name) {
    // Scans in order and returns the first match, so for a name many rows share, such as
    // "tracked", it gives the earliest one; an empty list or no match gives -1.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// True as soon as any row's detail holds `piece` as a substring; an empty list gives false.
bool any_detail(const std::vector<DiagRow>& rows, const std::string& piece) {
    for (const auto& r : rows)
        if (r.detail.find(piece) != std::string::npos)
            return true;
    return false;
}

// Writes a live perch record for `id` whose one project-history entry names `project` on branch
// "main"; its `started` text is what doctor later shows as last_started. The perch folder is made
// before the info file is written into it.
void perch_record(const std::string& id, const std::string& project) {
    auto info = common::core::records::InfoJson::make(id, "listen", 1, "s", common::core::records::PerchState::Live, std::nullopt,
                                              std::nullopt);
    info.started = "2026-05-16 09:00:00 PT";
    info.project_history.push_back({project, "main", "2026-05-16T09:00:00Z", "2026-05-16T09:00:00Z"});
    fs::create_directories(common::core::kivery::perch_dir(id));
    write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
}

}  // namespace

// An empty home: the in-process check and the binary agree on the single seed row, and the binary
// then prints the three empty store rows.
TEST(DoctorTracked, BeforeTheSeedExistsOnePassRow) {
    TempHome h;
    auto rows = zor::doctor::check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DiagRow{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
                                DiagStatus::Pass}));

    // Each row prints as "STATUS name: detail"; with no FAIL row the exit code is 0.
    auto r = run_zor({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "PASS tracked: not yet initialized (will auto-init on first commune/signoff)\n" + QUIET_STORES);
}

// COMPUTERNAME is set before any record exists because its value, box1, is expected back as
// last_machine in alpha's activity line.
TEST(DoctorTracked, WorktreeRowsWithActivityLines) {
    TempHome h;
    h.env().set("COMPUTERNAME", "box1");
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("alpha"));
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("quiet"));
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("messy"));
    ASSERT_TRUE(common::tracked::store::ensure_worktree(common::tracked::store::TrailerScope::Project, "demo"));
    perch_record("alpha", "zor");  // no tracked record: the perch record stands in
    // One untracked file in messy's worktree is what the row later counts as "1 modified".
    write_file(common::core::kivery::agent_worktree_path("messy") / "new.txt", "x\n");

    auto rows = zor::doctor::check_tracked_layout(false);
    // find_row returns the first row named "tracked", so this holds only while the seed row comes
    // before every activity line, which shares that name.
    ASSERT_GE(find_row(rows, "tracked"), 0);
    EXPECT_EQ(rows[find_row(rows, "tracked")],
              (DiagRow{"tracked", "seed initialized at " + common::core::kivery::seed_path().string(), DiagStatus::Pass}));

    int a = find_row(rows, "tracked:agent:alpha");
    ASSERT_GE(a, 0);
    // The two activity lines follow alpha's row directly, so a+2 is bounds-checked before
    // rows[a+1] and rows[a+2] are read.
    ASSERT_LT(a + 2, static_cast<int>(rows.size()));
    // Detail format: agent id, then its branch (a- plus the id), then the worktree state.
    EXPECT_EQ(rows[a], (DiagRow{"tracked:agent:alpha", "alpha \u2192 a-alpha \u2192 clean", DiagStatus::Pass}));
    // Activity lines are separate rows named "tracked" whose detail starts with two spaces; their
    // values come from the perch record written above.
    EXPECT_EQ(rows[a + 1], (DiagRow{"tracked", "  last_started=2026-05-16 09:00:00 PT, last_machine=box1, last_project=zor",
                                    DiagStatus::Pass}));
    EXPECT_EQ(rows[a + 2], (DiagRow{"tracked", "  path=" + common::core::kivery::tracked_agent_info_path("alpha").string(),
                                    DiagStatus::Pass}));

    // No record anywhere: the worktree row alone.
    int q = find_row(rows, "tracked:agent:quiet");
    ASSERT_GE(q, 0);
    // If quiet is the last row there is nothing after it to check; otherwise the next row must
    // belong to something else and not be an activity line.
    if (q + 1 < static_cast<int>(rows.size())) {
        EXPECT_NE(rows[q + 1].name, "tracked") << rows[q + 1].detail;
    }

    int m = find_row(rows, "tracked:agent:messy");
    ASSERT_GE(m, 0);
    // Untracked content makes the row a Warn, not a Pass.
    EXPECT_EQ(rows[m].status, DiagStatus::Warn);
    EXPECT_EQ(rows[m].detail, "messy \u2192 a-messy \u2192 dirty (1 modified)");

    int p = find_row(rows, "tracked:project:demo");
    ASSERT_GE(p, 0);
    // Project worktrees take the branch prefix p- where agents take a-.
    EXPECT_EQ(rows[p], (DiagRow{"tracked:project:demo", "demo \u2192 p-demo \u2192 clean", DiagStatus::Pass}));
    // A project row carries no activity lines, so whatever row follows it has no last_started
    // text.
    if (p + 1 < static_cast<int>(rows.size())) {
        EXPECT_EQ(rows[p + 1].detail.find("last_started="), std::string::npos);
    }
    // No worktree folder was removed here, so no orphan row may appear.
    EXPECT_FALSE(any_detail(rows, "orphan"));

    // Dirty is a warning, never a failure.
    auto r = run_zor({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("WARN tracked:agent:messy: messy \u2192 a-messy \u2192 dirty (1 modified)\n"),
              std::string::npos)
        << r.out;
    // "tracked" plus ": " plus the two-space indent of the detail gives the three spaces before
    // path=.
    EXPECT_NE(r.out.find("PASS tracked:   path="), std::string::npos) << r.out;
}

// Removing gone's worktree folder leaves git's admin entry seed/worktrees/gone behind; that
// leftover is the orphan doctor reports and --fix prunes, while kept stays attached.
TEST(DoctorTracked, FixPrunesOrphanedWorktrees) {
    TempHome h;
    auto gone = common::tracked::store::ensure_agent_worktree("gone");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("kept"));
    fs::remove_all(*gone);
    const std::string warning = "WARN tracked: orphan worktree at seed/worktrees/gone (run --fix to prune)\n";

    auto look = run_zor({"doctor"});
    EXPECT_EQ(look.exit_code, 0) << look.err;
    EXPECT_NE(look.out.find(warning), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("pruned"), std::string::npos);
    // Plain doctor reports the orphan and leaves its admin entry in place.
    EXPECT_TRUE(fs::exists(common::core::kivery::seed_path() / "worktrees" / "gone"));

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_EQ(fix.exit_code, 0) << fix.err;
    EXPECT_NE(fix.out.find(warning), std::string::npos) << fix.out;  // reported also while fixing
    EXPECT_NE(fix.out.find("PASS tracked: pruned 1 orphan worktree(s)\n"), std::string::npos) << fix.out;
    // After --fix the admin entry is gone, and the live worktree of kept is untouched.
    EXPECT_FALSE(fs::exists(common::core::kivery::seed_path() / "worktrees" / "gone"));
    EXPECT_TRUE(fs::exists(common::core::kivery::agent_worktree_path("kept")));

    // A second --fix finds nothing: neither the warning nor a "pruned" row is printed, and kept
    // still has its row.
    auto after = run_zor({"doctor", "--fix"});
    EXPECT_EQ(after.out.find("orphan"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("pruned"), std::string::npos) << after.out;  // nothing to prune, no row
    EXPECT_NE(after.out.find("tracked:agent:kept"), std::string::npos);
}

// A PATH naming only an empty folder makes git unfindable; alpha's worktree exists, yet no
// per-worktree row appears beside the single FAIL.
TEST(DoctorTracked, GitMissingIsTheOnlyRowAndFails) {
    TempHome h;
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("alpha"));
    fs::create_directories(h.root() / "nobin");
    h.env().set("PATH", (h.root() / "nobin").string());
    auto rows = zor::doctor::check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DiagRow{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                                DiagStatus::Fail}));

    auto r = run_zor({"doctor"});
    // A FAIL row turns the exit code to 1.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "FAIL tracked: git missing -- tracked-dir not versioned (commune/signoff still functional)\n" + QUIET_STORES);
}

namespace {

// The git directory of a tracked worktree: where its index and index.lock live.
fs::path git_dir_of(const fs::path& tree) {
    // Asks git itself for the worktree's git directory, so the test does not hard-code where the
    // store keeps a worktree's index.
    return fs::path(testsupport::git_checked(tree, {"rev-parse", "--absolute-git-dir"}));
}

}  // namespace

// A lock left by a crashed git fails every later commit of that tree that
// does not clear it first (a save does); doctor names it, and --fix removes it.
TEST(DoctorIndexLocks, AStaleLockIsReportedAndFixRemovesIt) {
    TempHome h;
    // A first context save gives alpha its worktree and a commit to lock against.
    ASSERT_TRUE(run_zor({"live", "context-save", "alpha", "first"}).exit_code == 0);
    const fs::path lock = git_dir_of(common::core::kivery::agent_worktree_path("alpha")) / "index.lock";
    write_file(lock, "");

    // Doctor reports the lock's resolved path, so the expected text uses fs::canonical while the
    // lock still exists.
    const std::string warning = "WARN tracked: stale index.lock at " + fs::canonical(lock).string() + " (run --fix to remove)\n";
    auto look = run_zor({"doctor"});
    EXPECT_EQ(look.exit_code, 0) << look.err;
    EXPECT_NE(look.out.find(warning), std::string::npos) << look.out;
    EXPECT_TRUE(fs::exists(lock));

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_NE(fix.out.find(warning), std::string::npos) << fix.out;
    // By the time this string is built --fix has deleted the lock, and canonical of a missing file
    // throws; the parent folder still exists, so it is resolved and "/index.lock" appended.
    EXPECT_NE(fix.out.find("PASS tracked: removed stale index.lock at " + fs::canonical(lock.parent_path()).string() +
                           "/index.lock\n"),
              std::string::npos)
        << fix.out;
    EXPECT_FALSE(fs::exists(lock));
    // With the lock removed, a later save of alpha commits and prints SAVED:alpha.
    auto saved = run_zor({"live", "context-save", "alpha", "third"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.out, "SAVED:alpha\n");
    // Once the lock is gone a plain doctor no longer mentions index.lock at all.
    EXPECT_EQ(run_zor({"doctor"}).out.find("index.lock"), std::string::npos);

    // So are the other locks a killed commit leaves: HEAD's and the branch's.
    const fs::path branch_lock = fs::canonical(common::core::kivery::seed_path()) / "refs" / "heads" / "a-alpha.lock";
    write_file(branch_lock, "");
    // A single --fix run both reports the lock and removes it.
    auto ref = run_zor({"doctor", "--fix"});
    EXPECT_NE(ref.out.find("WARN tracked: stale a-alpha.lock at " + branch_lock.string() + " (run --fix to remove)\n"),
              std::string::npos)
        << ref.out;
    EXPECT_NE(ref.out.find("PASS tracked: removed stale a-alpha.lock at " + branch_lock.string() + "\n"),
              std::string::npos)
        << ref.out;
    EXPECT_FALSE(fs::exists(branch_lock));
}

// A lock while a git works in the tree may be that git's own: reported, kept.
// A tree of the user's reached through a link is none of the store's.
TEST(DoctorIndexLocks, KeepsALockAGitWorksAtAndLooksOnlyInTheStore) {
    TempHome h;
    // busy's index.lock is the lock a running git may own; the user's repository gets its own lock
    // and is linked into the store's agents folder as "linked".
    auto tree = common::tracked::store::ensure_agent_worktree("busy");
    ASSERT_TRUE(tree);
    const fs::path lock = git_dir_of(*tree) / "index.lock";
    write_file(lock, "");
    testsupport::GitRepo user(h.work() / "user-repo");
    user.commit("one");
    const fs::path user_lock = user.path() / ".git" / "index.lock";
    write_file(user_lock, "");
    fs::create_directory_symlink(user.path(), common::core::kivery::tracked_root() / "agents" / "linked");

    // The forked child sets sleep mode, enters the tree and execs the fake git, so a process named
    // git works with its cwd inside the tree. _exit(127) ends the child without running the
    // parent's exit handlers if chdir or exec fails.
    const fs::path git = testsupport::install_fake_git(h.root() / "fakebin") / "git";
    pid_t other = ::fork();
    if (other == 0) {
        ::setenv("FAKE_GIT_MODE", "sleep", 1);
        if (::chdir(tree->c_str()) == 0)
            ::execl(git.c_str(), "git", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // In the tree and named git: the child has its cwd before its exec, and
    // until the exec it is no git to the doctor.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls /proc/<pid>/cwd and /proc/<pid>/comm every 10 ms for up to 30 s until both hold; the
    // error_code overload keeps read_symlink from throwing while the entry is not readable yet,
    // and cwd is compared with the canonical tree because the kernel's link is resolved.
    const std::string proc = "/proc/" + std::to_string(other);
    std::error_code ec;
    while ((fs::read_symlink(proc + "/cwd", ec) != fs::canonical(*tree) ||
            !testsupport::read_file(proc + "/comm").value_or("").starts_with("git")) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The check runs while the fake git still sleeps; it is killed and reaped before the ASSERTs,
    // which would otherwise return from the test and leave it running.
    auto rows = zor::doctor::check_git_locks(true);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_EQ(rows.size(), 1u);
    // A lock inside a tree where a git works is only a Warn, and --fix keeps it; that is why the
    // lock still exists afterwards.
    EXPECT_EQ(rows[0], (DiagRow{"tracked", "index.lock at " + fs::canonical(lock).string() + " (a git process works there)",
                                DiagStatus::Warn}));
    EXPECT_TRUE(fs::exists(lock));
    // The user's lock, reached only through the "linked" link, is never touched, and a check with
    // false does not mention user-repo either.
    EXPECT_TRUE(fs::exists(user_lock));
    EXPECT_FALSE(any_detail(zor::doctor::check_git_locks(false), "user-repo"));
}

// A link named index.lock is the lock (git can't take one beside it), never
// the file it names: --fix removes the link and an agent's memory it points
// at stays.
TEST(DoctorIndexLocks, ALinkedLockIsRemovedAsALink) {
    TempHome h;
    ASSERT_TRUE(run_zor({"live", "context-save", "alpha", "first"}).exit_code == 0);
    const fs::path memory = common::core::kivery::agent_worktree_path("alpha") / "live_context.md";
    ASSERT_TRUE(fs::exists(memory));
    const std::string remembered = testsupport::read_file(memory).value_or("");
    const fs::path lock = git_dir_of(common::core::kivery::agent_worktree_path("alpha")) / "index.lock";
    // index.lock is made a symbolic link to alpha's live context file, so following it would reach
    // the agent's memory.
    fs::create_symlink(memory, lock);

    auto fix = run_zor({"doctor", "--fix"});
    // The row names the link's own path: canonical would resolve it to the memory file.
    EXPECT_NE(fix.out.find("PASS tracked: removed stale index.lock at " + lock.string() + "\n"), std::string::npos)
        << fix.out;
    // symlink_status tests the link itself; fs::exists would follow it and be true, because the
    // memory file stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(testsupport::read_file(memory), remembered);
    // With the link gone, alpha can save again.
    EXPECT_EQ(run_zor({"live", "context-save", "alpha", "second"}).exit_code, 0);
}

namespace {

// The row of `rows` with `status` whose detail holds every piece, or null.
const DiagRow* row_with(const std::vector<DiagRow>& rows, DiagStatus status, const std::vector<std::string>& pieces) {
    // Returns the first row that has `status` and contains every piece; with no pieces any row of
    // that status matches. The pointer points into `rows` and is valid only while that vector
    // lives.
    for (const auto& r : rows) {
        bool all = r.status == status;
        for (const auto& p : pieces)
            all = all && r.detail.find(p) != std::string::npos;
        if (all)
            return &r;
    }
    return nullptr;
}

// Renders every row the way the binary prints it, for failure messages.
std::string joined(const std::vector<DiagRow>& rows) {
    std::string out;
    for (const auto& r : rows)
        out += zor::doctor::render_row(r);
    return out;
}

}  // namespace

// A git that does not answer leaves a row that says what went unchecked, and
// the orphan that can be seen without git is still reported.
TEST(DoctorTracked, WhatGitDidNotAnswerIsARow) {
    struct Case {
        const char* what;
        // Matched against the git command the fake is told to hang on through FAKE_GIT_HANG_AT.
        const char* hang_at;  // nullptr: every git run hangs
        std::string row_name;
        DiagStatus status;
        std::vector<std::string> pieces;
    };
    // Two cases stall git before the worktrees are known and give a FAIL seed row; the third
    // stalls only `status`, leaving a WARN on kept's row, which says what went unchecked.
    const std::vector<Case> cases{
        {"git hangs", nullptr, "tracked", DiagStatus::Fail, {"timed out"}},
        {"git hangs listing the worktrees", "worktree list", "tracked", DiagStatus::Fail, {"timed out"}},
        {"git hangs on a worktree's status", "status", "tracked:agent:kept", DiagStatus::Warn,
         {"not checked", "timed out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh home, so a hung or pruned state never leaks into the next case.
        TempHome h;
        auto gone = common::tracked::store::ensure_agent_worktree("gone");
        ASSERT_TRUE(gone);
        ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("kept"));
        // Deleting gone's folder leaves an orphan that is visible from the seed's files alone.
        fs::remove_all(*gone);
        if (c.hang_at) {
            testsupport::relay_git_through_fake(h.env(), h.root() / "fakebin");
            h.env().set("FAKE_GIT_HANG_AT", c.hang_at);
        } else {
            // The fake git is put ahead of the real one on PATH in sleep mode, so every git run
            // hangs; an unset PATH counts as empty.
            const char* path = std::getenv("PATH");
            h.env()
                .set("PATH", testsupport::install_fake_git(h.root() / "fakebin").string() + ":" + (path ? path : ""))
                .set("FAKE_GIT_MODE", "sleep");
        }
        auto rows = zor::doctor::check_tracked_layout(false);
        const DiagRow* row = row_with(rows, c.status, c.pieces);
        ASSERT_NE(row, nullptr) << joined(rows);
        EXPECT_EQ(row->name, c.row_name);
        // Rows about the seed as a whole name the seed path.
        if (c.row_name == "tracked") {
            EXPECT_NE(row->detail.find(common::core::kivery::seed_path().string()), std::string::npos) << row->detail;
        }
        // In every case the orphan warning is still present.
        EXPECT_NE(row_with(rows, DiagStatus::Warn, {"orphan worktree at seed/worktrees/gone"}), nullptr)
            << joined(rows);
        // Only the cases that produce a FAIL row are checked for exit code 1.
        if (c.status == DiagStatus::Fail) {
            EXPECT_EQ(run_zor({"doctor"}).exit_code, 1);
        }
    }
}

// Whatever stands where the store needs a folder of its own is a FAIL row
// that names it, never a PASS.
TEST(DoctorTracked, PathsInTheStoresWayAreNamed) {
    struct Case {
        const char* what;
        // Sets up the obstruction in the given home before the check runs.
        std::function<fs::path(TempHome&)> plant;  // returns the path in the way
        std::string piece;
    };
    // A regular file where the store keeps its folder `name`.
    const auto file_in_the_store = [](const char* name) {
        return [name](TempHome&) {
            EXPECT_TRUE(common::tracked::store::ensure_seed());
            write_file(common::core::kivery::tracked_root() / name, "x\n");
            return common::core::kivery::tracked_root() / name;
        };
    };
    // Five obstructions: seed or agents as a file, the seed as a link to a user's .git, and .locks
    // as a file or as a link pointing outside the store.
    const std::vector<Case> cases{
        {"the seed is a regular file",
         [](TempHome&) {
             write_file(common::core::kivery::seed_path(), "x\n");
             return common::core::kivery::seed_path();
         },
         "not a directory"},
        {"agents is a regular file", file_in_the_store("agents"), "not a directory"},
        {"the seed is a link to the user's repository",
         [](TempHome& h) {
             testsupport::GitRepo user(h.work() / "proj");
             user.commit("one");
             fs::create_directory_symlink(user.path() / ".git", common::core::kivery::seed_path());
             return common::core::kivery::seed_path();
         },
         "symbolic link"},
        {"the worktree locks' folder is a regular file", file_in_the_store(".locks"), "not a directory"},
        {"the worktree locks' folder is a link out of the home",
         [](TempHome& h) {
             EXPECT_TRUE(common::tracked::store::ensure_seed());
             fs::create_directories(h.root() / "elsewhere");
             // Any .locks folder that ensure_seed made is removed first, because creating the link
             // over an existing path throws.
             fs::remove_all(common::core::kivery::tracked_root() / ".locks");
             fs::create_directory_symlink(h.root() / "elsewhere", common::core::kivery::tracked_root() / ".locks");
             return common::core::kivery::tracked_root() / ".locks";
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        // Plants the obstruction before the check, so the row reflects it.
        const fs::path in_the_way = c.plant(h);
        auto rows = zor::doctor::check_tracked_layout(true);
        // The FAIL row must name both the path in the way and the reason it is wrong.
        EXPECT_NE(row_with(rows, DiagStatus::Fail, {in_the_way.string(), c.piece}), nullptr) << joined(rows);
        // An obstruction must never be reported as a store that is merely not yet initialized.
        EXPECT_EQ(row_with(rows, DiagStatus::Pass, {"not yet initialized"}), nullptr) << joined(rows);
        EXPECT_EQ(run_zor({"doctor"}).exit_code, 1);
    }
}

// An agent folder that is no worktree of its branch (left by a first save
// without git) is a row; --fix repairs it and the agent saves again.
TEST(DoctorTracked, ABrokenAgentIsARowAndFixRepairsIt) {
    TempHome h;
    fs::create_directories(h.root() / "nobin");
    {
        // The guard restores PATH when the block ends, so only this first save runs without git
        // and the rest of the test has it.
        testsupport::EnvGuard no_git;
        no_git.set("PATH", (h.root() / "nobin").string());
        ASSERT_EQ(run_zor({"live", "context-save", "alpha", "before git"}).exit_code, 0);
    }
    // The seed is made with git available, leaving alpha's folder as plain files that are not a
    // worktree of a-alpha.
    ASSERT_TRUE(common::tracked::store::ensure_seed());
    const std::string dir = common::core::kivery::agent_worktree_path("alpha").string();

    auto rows = zor::doctor::check_tracked_layout(false);
    int a = find_row(rows, "tracked:agent:alpha");
    ASSERT_GE(a, 0) << joined(rows);
    // The row is a Warn that names the folder and points to --fix.
    EXPECT_EQ(rows[a].status, DiagStatus::Warn);
    EXPECT_NE(rows[a].detail.find(dir), std::string::npos) << rows[a].detail;
    EXPECT_NE(rows[a].detail.find("--fix"), std::string::npos) << rows[a].detail;

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_NE(fix.out.find("PASS tracked:agent:alpha: repaired " + dir), std::string::npos) << fix.out;
    auto after = run_zor({"doctor"});
    // After the repair the row is a Pass again, and no Warn remains for alpha.
    EXPECT_NE(after.out.find("PASS tracked:agent:alpha: alpha \u2192 a-alpha \u2192 1 local\n"), std::string::npos)
        << after.out;
    EXPECT_EQ(after.out.find("WARN tracked:agent:alpha"), std::string::npos) << after.out;
    EXPECT_EQ(run_zor({"live", "context-save", "alpha", "after the fix"}).out, "SAVED:alpha\n");
}

// A path git refuses to add does not stop --fix's repair: it is kept beside
// the worktree, and doctor names where.
TEST(DoctorTracked, FixRepairsAFolderWithAPathGitRefusesAndNamesWhereItIs) {
    TempHome h;
    fs::create_directories(h.root() / "nobin");
    {
        testsupport::EnvGuard no_git;
        no_git.set("PATH", (h.root() / "nobin").string());
        ASSERT_EQ(run_zor({"live", "context-save", "alpha", "before git"}).exit_code, 0);
    }
    const fs::path dir = common::core::kivery::agent_worktree_path("alpha");
    // A file at d/.GIT inside alpha's plain folder, one of the paths git refuses to add.
    write_file(dir / "d" / ".GIT", "refused\n");
    ASSERT_TRUE(common::tracked::store::ensure_seed());

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_NE(fix.out.find("PASS tracked:agent:alpha: repaired " + dir.string()), std::string::npos) << fix.out;
    fs::path kept;
    // Looks for a sibling of the worktree whose name starts with alpha.kept-; if there are
    // several, the last one listed wins.
    for (const auto& e : fs::directory_iterator(dir.parent_path()))
        if (e.path().filename().string().starts_with("alpha.kept-"))
            kept = e.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(fs::exists(kept / "d" / ".GIT"));
    auto after = run_zor({"doctor"});
    // Later plain doctor runs keep naming where the refused paths were put, as a Warn.
    EXPECT_NE(after.out.find("WARN tracked:agent:alpha: paths git refused to add when " + dir.string() +
                             " was repaired are kept at " + kept.string()),
              std::string::npos)
        << after.out;
    EXPECT_EQ(run_zor({"live", "context-save", "alpha", "after the fix"}).out, "SAVED:alpha\n");
}

// A repair killed after it set the folder aside, and a seed without its
// first tree, are rows of plain doctor, which changes neither; --fix
// finishes the repair with the folder's files and writes the tree.
TEST(DoctorTracked, FixFinishesAnUnfinishedRepairAndMendsTheSeed) {
    TempHome h;
    ASSERT_EQ(run_zor({"live", "context-save", "alpha", "kept words"}).out, "SAVED:alpha\n");
    const fs::path dir = common::core::kivery::agent_worktree_path("alpha");
    // The worktree is moved to alpha.repair-1-1 and given a user file, so the folder looks like
    // one set aside by a repair that was killed.
    const fs::path aside = dir.parent_path() / "alpha.repair-1-1";
    fs::rename(dir, aside);
    testsupport::write_file(aside / "mine.txt", "the user's\n");
    const fs::path seed = common::core::kivery::seed_path();
    // This loose object is removed from the seed; its absence is what doctor reports as the seed
    // lacking the empty tree.
    const fs::path tree = seed / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904";
    fs::remove(tree);

    auto plain = run_zor({"doctor"});
    EXPECT_NE(plain.out.find("WARN tracked:agent:alpha: a repair of " + dir.string() +
                             " was left unfinished: the folder's files are kept at " + aside.string()),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("WARN tracked: seed " + seed.string() + " lacks the empty tree"), std::string::npos)
        << plain.out;
    // Plain doctor only reports: the set-aside folder and the missing object both stay.
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(tree));

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_NE(fix.out.find("PASS tracked:agent:alpha: repaired " + dir.string()), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("PASS tracked: wrote the empty tree into " + seed.string()), std::string::npos) << fix.out;
    // --fix folds the set-aside folder back in and removes it.
    EXPECT_FALSE(fs::exists(aside));
    // The seed passes git fsck once the tree is written.
    EXPECT_EQ(testsupport::run_process({"git", "-C", seed.string(), "fsck"}).exit_code, 0);
    // The repaired worktree's HEAD holds both the user's file and the saved context.
    EXPECT_EQ(testsupport::run_process({"git", "-C", dir.string(), "show", "HEAD:mine.txt"}).out, "the user's\n");
    EXPECT_NE(testsupport::run_process({"git", "-C", dir.string(), "show", "HEAD:live_context.md"}).out.find("kept words"),
              std::string::npos);
    auto after = run_zor({"doctor"});
    // After the fix no tracked warning is left.
    EXPECT_EQ(after.out.find("WARN tracked"), std::string::npos) << after.out;
}

// A worktree moved away, pruned by --fix and moved back is attached again:
// its agent saves and amends, and doctor shows it whole.
TEST(DoctorTracked, AWorktreeMovedAwayAndBackKeepsSaving) {
    TempHome h;
    ASSERT_EQ(run_zor({"live", "context-save", "g2", "first"}).out, "SAVED:g2\n");
    const fs::path dir = common::core::kivery::agent_worktree_path("g2");
    // Moving the worktree away makes --fix see it as an orphan and prune its admin entry; it is
    // moved back only after that prune.
    fs::rename(dir, h.root() / "away");
    EXPECT_NE(run_zor({"doctor", "--fix"}).out.find("PASS tracked: pruned 1 orphan worktree(s)\n"), std::string::npos);
    fs::rename(h.root() / "away", dir);

    // Both a save and an amend succeed on the moved-back folder.
    auto saved = run_zor({"live", "context-save", "g2", "second"});
    EXPECT_EQ(saved.out, "SAVED:g2\n") << saved.err;
    auto amended = run_zor({"live", "amend-signoff", "g2", "a note"});
    EXPECT_EQ(amended.out, "AMENDED:g2\n") << amended.err;
    auto look = run_zor({"doctor"});
    // The row is a Pass on branch a-g2; the state text after the branch is not pinned.
    EXPECT_NE(look.out.find("PASS tracked:agent:g2: g2 \u2192 a-g2 \u2192 "), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("WARN tracked:agent:g2"), std::string::npos) << look.out;
}
