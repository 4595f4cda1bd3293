// Saving and amending the live context: file bytes, commits, cursor, errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "live/context.hpp"
#include "support/child.hpp"
#include "support/lc_support.hpp"

namespace lc = live::context;
using namespace lctest;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

TEST(ContextSave, WritesTrimmedBodyUnderFrontMatterAndCommits) {
    TempHome th;
    make_repo(th.work());
    ASSERT_TRUE(lc::context_save_result("a1", "\n\n  hello world  \n\t"));
    auto text = read_file(context_file("a1")).value();
    EXPECT_TRUE(text.starts_with("---\nmachine: "));
    EXPECT_EQ(text.find("machine: \n"), std::string::npos);
    EXPECT_NE(text.find("\nproject: work\n"), std::string::npos);
    EXPECT_NE(text.find("\nbranch: main\n"), std::string::npos);
    EXPECT_NE(text.find("---\nhello world\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\nhello world\n"));

    EXPECT_TRUE(fs::is_regular_file(agent_dir("a1") / ".git"));
    EXPECT_NE(git(agent_dir("a1"), {"ls-files"}).find("live_context.md"), std::string::npos);
    EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}), "context-save: a1 live_context \u2014 hello world");
    auto files = git(agent_dir("a1"), {"show", "--name-only", "--pretty=", "HEAD"});
    EXPECT_NE(files.find("info.json"), std::string::npos);
    EXPECT_NE(git(agent_dir("a1"), {"log", "-1", "--pretty=%B"}).find("\n\nMachine: "), std::string::npos);
    // a save never moves the commune cursor
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "a1" / ".last-commune-epoch"));
}

TEST(ContextSave, OutsideRepositoryAndSameBytesForEveryAgent) {
    TempHome th;
    ASSERT_TRUE(lc::context_save_result("a1", "shared body"));
    ASSERT_TRUE(lc::context_save_result("b2", "shared body"));
    auto a = read_file(context_file("a1")).value();
    EXPECT_EQ(a, read_file(context_file("b2")).value());
    EXPECT_NE(a.find("\nmachine: "), std::string::npos);
    EXPECT_NE(a.find("\nproject: work\n"), std::string::npos);
    for (const char* k : {"\nbranch:", "\nhead_sha:", "\nhead_subject:"})
        EXPECT_EQ(a.find(k), std::string::npos) << k;
}

TEST(ContextSave, Refusals) {
    TempHome th;
    EXPECT_EQ(lc::context_save_result("a1", " \n\t ").error(), "empty context body");
    EXPECT_EQ(lc::context_save_result("../x", "   ").error(), "empty context body");
    EXPECT_EQ(lc::amend_signoff_result("a1", "\n ").error(), "empty amendment body");
    EXPECT_EQ(lc::context_save_result("a/b", "body").error(), "INVALID_ID:a/b");
    EXPECT_EQ(lc::context_save_result("", "body").error(), "INVALID_ID:");
    EXPECT_FALSE(fs::exists(th.home() / "psyches" / "tracked" / "agents" / "a"));
    // the tracked store has no length limit
    std::string long_id(80, 'x');
    EXPECT_TRUE(lc::context_save_result(long_id, "body"));

    auto r = lc::amend_signoff_result("never", "notes");
    EXPECT_EQ(r.error(), "NO-CONTEXT:never (nothing to amend \u2014 no stored context)");
    EXPECT_FALSE(fs::exists(context_file("never")));
}

TEST(ContextSave, FailedWriteKeepsPreviousFile) {
    TempHome th;
    fs::create_directories(th.home() / "kivery" / "a1");
    ASSERT_TRUE(lc::context_save_result("a1", "precious memory"));
    auto before = read_file(context_file("a1")).value();
    testsupport::FileSizeLimit limit;
    auto r = lc::context_save_result("a1", "new body");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write context file: ")) << r.error();
    EXPECT_EQ(read_file(context_file("a1")).value(), before);
    auto a = lc::amend_signoff_result("a1", "note");
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("failed to write amended context: ")) << a.error();
    EXPECT_EQ(read_file(context_file("a1")).value(), before);
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "a1" / ".last-commune-epoch"));
}

TEST(AmendSignoff, AppendsStampedSectionsAndMovesCursor) {
    TempHome th;
    make_repo(th.work());
    fs::create_directories(th.home() / "kivery" / "a1");  // the agent's perch holds the cursor
    ASSERT_TRUE(lc::context_save_result("a1", "initial body"));
    auto saved = read_file(context_file("a1")).value();
    auto head_fm = saved.substr(0, saved.find("---\n", 4) + 4);

    ASSERT_TRUE(lc::amend_signoff_result("a1", "  first amendment \n"));
    ASSERT_TRUE(lc::amend_signoff_result("a1", "second amendment"));
    auto text = read_file(context_file("a1")).value();
    EXPECT_TRUE(text.starts_with(head_fm));
    EXPECT_NE(text.find("\ninitial body\n\n## Post-Signoff Amendment ("), std::string::npos);
    EXPECT_EQ(count(text, "## Post-Signoff Amendment ("), 2u);
    for (size_t p = text.find("## Post-Signoff Amendment ("); p != std::string::npos;
         p = text.find("## Post-Signoff Amendment (", p + 1)) {
        std::string heading = text.substr(p, text.find('\n', p) - p);
        // (YYYY-MM-DDTHH:MM:SS+HH:MM)
        EXPECT_EQ(heading.size(), std::string("## Post-Signoff Amendment (").size() + 25 + 1) << heading;
        EXPECT_EQ(heading[heading.size() - 4], ':') << heading;
        EXPECT_TRUE(text.substr(text.find('\n', p) + 1).starts_with("---\nmachine: "));
    }
    EXPECT_NE(text.find("---\nfirst amendment\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("---\nsecond amendment\n"));
    EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}),
              "amend-signoff: a1 live_context \u2014 second amendment");

    auto cursor = read_file(th.home() / "kivery" / "a1" / ".last-commune-epoch").value();
    EXPECT_GT(std::atoll(cursor.c_str()), 0);

    // a new save drops the amendments
    ASSERT_TRUE(lc::context_save_result("a1", "fresh"));
    EXPECT_EQ(read_file(context_file("a1")).value().find("Post-Signoff"), std::string::npos);
}

TEST(AmendSignoff, WorksOnPlainMarkdown) {
    TempHome th;
    fs::create_directories(th.home() / "kivery" / "a1");
    fs::create_directories(agent_dir("a1"));
    write_file(context_file("a1"), "# baseline context\nprior state\n\n\n");
    ASSERT_TRUE(lc::amend_signoff_result("a1", "late note"));
    auto text = read_file(context_file("a1")).value();
    EXPECT_TRUE(text.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment ("));
    EXPECT_TRUE(fs::exists(th.home() / "kivery" / "a1" / ".last-commune-epoch"));
}

// A context that picked up a byte that is not UTF-8 (a hand edit) is still
// the agent's memory: its bytes stay, the amendment follows them, and the
// outcome warns of the file. The read failed before and the amendment was lost.
TEST(AmendSignoff, AContextThatIsNotUtf8KeepsItsBytesAndTakesTheAmendment) {
    TempHome th;
    fs::create_directories(th.home() / "kivery" / "a1");
    put_context("a1", "# notes\ncaf\xe9\n");
    auto r = lc::amend_signoff_result("a1", "late note");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->warning, "WARNING: " + context_file("a1").string() +
                              " is not valid UTF-8 (byte 0xe9 at offset 11); its bytes are kept as they are");
    auto text = read_file(context_file("a1")).value();
    EXPECT_TRUE(text.starts_with("# notes\ncaf\xe9\n\n## Post-Signoff Amendment (")) << text;
    EXPECT_TRUE(text.ends_with("---\nlate note\n")) << text;

    // A UTF-8 context warns of nothing.
    put_context("a2", "# fine\n");
    fs::create_directories(th.home() / "kivery" / "a2");
    auto fine = lc::amend_signoff_result("a2", "x");
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->warning);
}

namespace {

// The git directory of agent `id`'s worktree, where its index.lock and HEAD.lock live.
fs::path git_dir_of(const std::string& id) { return fs::canonical(git(agent_dir(id), {"rev-parse", "--absolute-git-dir"})); }

std::string removed_line(const fs::path& lock) {
    return "WARNING: removed stale " + lock.filename().string() + " at " + lock.string() +
           " (no git works there: a git killed earlier left it)\n";
}

}  // namespace

// A real git at work in the worktree holds its index.lock (`commit -a` keeps
// it while it reads its message): the save leaves it and reports that its
// commit did not land. Once that git is killed its lock is a dead one's: the
// next save removes it, says so, and commits. It failed on it before, and so
// did every save after it, until doctor --fix.
TEST(ContextSave, ALiveGitsLockStaysAndAKilledGitsLockGoes) {
    TempHome th;
    ASSERT_TRUE(lc::context_save_result("a1", "first"));
    const fs::path lock = git_dir_of("a1") / "index.lock";
    write_file(context_file("a1"), "changed by hand\n");
    {
        testsupport::WaitingChild committing({testsupport::real_git(), "-c", "user.name=t", "-c", "user.email=t@t",
                                              "commit", "-q", "-a", "-F", "-"},
                                             agent_dir("a1"));
        ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(lock); }));
        testing::internal::CaptureStderr();
        auto r = lc::context_save_result("a1", "second");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(read_file(context_file("a1")).value().ends_with("\nsecond\n"));
        ASSERT_TRUE(r->not_committed);
        EXPECT_TRUE(r->not_committed->starts_with("git failed: fatal: Unable to create '")) << *r->not_committed;
        EXPECT_NE(r->not_committed->find("index.lock': File exists."), std::string::npos) << *r->not_committed;
        EXPECT_EQ(r->not_committed->find('\n'), std::string::npos);
        EXPECT_EQ(err, "");  // the caller reports it; nothing was removed
        EXPECT_TRUE(fs::exists(lock));
    }  // killed (SIGKILL) and reaped: its lock stays behind
    ASSERT_TRUE(fs::exists(lock));

    testing::internal::CaptureStderr();
    auto again = lc::context_save_result("a1", "second");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->not_committed) << *again->not_committed;
    EXPECT_EQ(err, removed_line(lock));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}), "context-save: a1 live_context \u2014 second");
    // Saved once more unchanged, git has nothing to commit: HEAD holds the text.
    auto same = lc::context_save_result("a1", "second");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->not_committed) << *same->not_committed;
}

// A HEAD or branch lock may be any git's of the shared repository (a `git gc`
// packs every ref): while one works in another agent's worktree they stay and
// the save says its commit did not land, where removing them let gc drop the
// commit the save reported. The index is the tree's own: its dead lock goes.
TEST(ContextSave, AGitAtWorkElsewhereInTheStoreKeepsTheSharedLocks) {
    TempHome th;
    ASSERT_TRUE(lc::context_save_result("a1", "first"));
    ASSERT_TRUE(lc::context_save_result("a2", "other"));
    const fs::path git_dir = git_dir_of("a1");
    const fs::path shared[] = {git_dir / "HEAD.lock",
                               fs::canonical(common::core::kivery::seed_path()) / "refs" / "heads" / "a-a1.lock"};
    write_file(context_file("a2"), "changed by hand\n");
    for (const auto& lock : shared) {
        write_file(git_dir / "index.lock", "");
        write_file(lock, "");
        {
            testsupport::WaitingChild elsewhere({testsupport::real_git(), "-c", "user.name=t", "-c", "user.email=t@t",
                                                 "commit", "-q", "-a", "-F", "-"},
                                                agent_dir("a2"));
            ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(git_dir_of("a2") / "index.lock"); }));
            testing::internal::CaptureStderr();
            auto r = lc::context_save_result("a1", "second");
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(err, removed_line(git_dir / "index.lock")) << lock;
            ASSERT_TRUE(r->not_committed) << lock;
            EXPECT_NE(r->not_committed->find(lock.filename().string() + "': File exists."), std::string::npos)
                << *r->not_committed;
            EXPECT_TRUE(fs::exists(lock));
        }
        fs::remove(git_dir_of("a2") / "index.lock");  // the killed commit's
        testing::internal::CaptureStderr();
        auto again = lc::context_save_result("a1", "second");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->not_committed) << *again->not_committed;
        EXPECT_EQ(err, removed_line(lock));
        EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}), "context-save: a1 live_context \u2014 second");
        ASSERT_TRUE(lc::context_save_result("a1", "first"));
    }
}

// Each lock a killed `git add` or `git commit` leaves, with no process behind
// it, goes before a save's or an amendment's commit, which then lands; a lock
// that is a symbolic link goes as the link, and the file it names stays.
TEST(ContextSave, EveryLockADeadGitLeftGoesAndTheCommitLands) {
    TempHome th;
    ASSERT_TRUE(lc::context_save_result("a1", "first"));
    const fs::path precious = th.work() / "precious.md";
    write_file(precious, "keep me\n");
    const fs::path git_dir = git_dir_of("a1");
    const fs::path branch_lock = fs::canonical(common::core::kivery::seed_path()) / "refs" / "heads" / "a-a1.lock";
    struct Case {
        fs::path lock;
        bool link;
        bool amend;
    };
    const Case cases[] = {
        {git_dir / "index.lock", false, false},
        {git_dir / "HEAD.lock", false, false},
        {branch_lock, false, false},
        {git_dir / "index.lock", true, false},
        {git_dir / "index.lock", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string text = "text " + std::to_string(++n);
        if (c.link)
            fs::create_symlink(precious, c.lock);
        else
            write_file(c.lock, "");
        testing::internal::CaptureStderr();
        std::optional<std::string> not_committed;
        if (c.amend) {
            auto r = lc::amend_signoff_result("a1", text);
            ASSERT_TRUE(r) << r.error();
            not_committed = r->not_committed;
        } else {
            auto r = lc::context_save_result("a1", text);
            ASSERT_TRUE(r) << r.error();
            not_committed = r->not_committed;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(not_committed) << c.lock << ": " << *not_committed;
        EXPECT_EQ(err, removed_line(c.lock)) << c.lock;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.lock))) << c.lock;
        EXPECT_NE(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}).find("live_context \u2014 " + text),
                  std::string::npos)
            << c.lock;
    }
    EXPECT_EQ(read_file(precious), "keep me\n");
}

TEST(ContextSave, MissingGitWarnsOnceAndStillSaves) {
    TempHome th;
    testsupport::TempDir empty_bin;
    th.env().set("PATH", empty_bin.path().string());
    testing::internal::CaptureStderr();
    auto a = lc::context_save_result("a1", "one");
    auto b = lc::context_save_result("b2", "two");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->not_committed);  // without git the store is skipped: the file is the save
    ASSERT_TRUE(b);
    EXPECT_EQ(count(err, "WARNING: tracked commit failed for a1: "), 1u) << err;
    EXPECT_EQ(count(err, "WARNING: tracked commit failed"), 1u) << err;
    EXPECT_NE(err.find("(payload still on disk; further failures silenced)"), std::string::npos);
    EXPECT_TRUE(read_file(context_file("a1")).value().ends_with("\none\n"));
    EXPECT_TRUE(read_file(context_file("b2")).value().ends_with("\ntwo\n"));
}

// A first save that git failed, timed out on or could not run, or that found
// the disk full, leaves no state that breaks the agent: once git works again
// the next save and amendment commit, and so do the ones after.
TEST(ContextSave, AFirstSaveThatGitFailedNeverBreaksTheAgent) {
    struct Case {
        const char* what;
        const char* fail_at = nullptr;  // the git command that fails
        const char* hang_at = nullptr;  // the git command that hangs past its limit
        bool no_git = false;
        bool disk_full = false;
    };
    const std::vector<Case> cases{
        {"init fails", "init"},
        {"config fails", "config"},
        {"hash-object fails", "hash-object"},
        {"commit-tree fails", "commit-tree"},
        {"update-ref fails", "update-ref"},
        {"symbolic-ref fails", "symbolic-ref"},
        {"worktree add fails", "worktree add"},
        {"init hangs", nullptr, "init"},
        {"worktree add hangs", nullptr, "worktree add"},
        {"no git on PATH", nullptr, nullptr, true},
        {"disk full", nullptr, nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome th;
        testsupport::relay_git_through_fake(th.env(), th.root() / "fakebin");
        const std::string relay_path = std::getenv("PATH");
        {
            testsupport::EnvGuard during;
            if (c.fail_at)
                during.set("FAKE_GIT_FAIL_AT", c.fail_at);
            if (c.hang_at)
                during.set("FAKE_GIT_HANG_AT", c.hang_at);
            if (c.no_git)
                during.set("PATH", (th.root() / "nobin").string());
            std::optional<testsupport::FileSizeLimit> full;
            if (c.disk_full)
                full.emplace();
            testing::internal::CaptureStderr();
            (void)lc::context_save_result("a1", "first body");
            (void)testing::internal::GetCapturedStderr();
        }
        ASSERT_EQ(std::getenv("PATH"), relay_path);
        for (const char* body : {"second body", "third body"}) {
            auto saved = lc::context_save_result("a1", body);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_FALSE(saved->not_committed) << *saved->not_committed;
        }
        auto amended = lc::amend_signoff_result("a1", "a late note");
        ASSERT_TRUE(amended) << amended.error();
        EXPECT_FALSE(amended->not_committed) << *amended->not_committed;
        EXPECT_EQ(git(agent_dir("a1"), {"symbolic-ref", "--short", "HEAD"}), "a-a1");
        EXPECT_EQ(git(agent_dir("a1"), {"status", "--porcelain"}), "");
        EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--pretty=%s"}),
                  "amend-signoff: a1 live_context \u2014 a late note");
    }
}

// Saves that race on a fresh home, of one agent or of many, all commit, and
// every agent saves again afterwards.
TEST(ContextSave, RacingFirstSavesAllCommitAndKeepSaving) {
    std::vector<std::string> many;
    for (int i = 1; i <= 10; ++i)
        many.push_back("r" + std::to_string(i));
    for (const auto& ids : {std::vector<std::string>(10, "r1"), many}) {
        SCOPED_TRACE(ids.front() == ids.back() ? "one agent" : "many agents");
        TempHome th;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::vector<int> pids;
        for (const auto& id : ids)
            pids.push_back(testsupport::spawn_zor({"live", "context-save", id, "first"}, null));
        ::close(null);
        int saved = 0;
        for (int pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            saved += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(saved, static_cast<int>(ids.size()));
        for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
            auto again = testsupport::run_zor({"live", "context-save", id, "again"});
            EXPECT_EQ(again.out, "SAVED:" + id + "\n") << again.err;
        }
    }
}

// A commit that fails names git's own reason, its last line, not only the
// progress or hint line before it.
TEST(ContextSave, AFailedCommitNamesGitsOwnReason) {
    TempHome th;
    testsupport::relay_git_through_fake(th.env(), th.root() / "fakebin");
    ASSERT_EQ(testsupport::run_zor({"live", "context-save", "a1", "first"}).exit_code, 0);
    th.env().set("FAKE_GIT_FAIL_AT", "commit --no-verify");
    auto r = testsupport::run_zor({"live", "context-save", "a1", "second"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("SAVE_FAILED:a1 tracked commit failed: git failed: hint: a fake hint \u2026 fatal: fake "
                         "failure at commit --no-verify"),
              std::string::npos)
        << r.err;
}

// While a repair of the agent's folder is unfinished (here its commit failed),
// a save writes nothing over the repair's files and says why; once the repair
// can finish, the next save commits after it.
TEST(ContextSave, AnUnfinishedRepairIsNeverWrittenOver) {
    TempHome th;
    testsupport::relay_git_through_fake(th.env(), th.root() / "fakebin");
    ASSERT_TRUE(lc::context_save_result("a1", "first body"));
    const fs::path dir = agent_dir("a1");
    // Left as a repair killed before its commit leaves it, with a commit git refuses.
    fs::create_directories(dir.parent_path() / "a1.repair-1-1");
    write_file(dir / "live_context.md", "the repair's edit\n");
    th.env().set("FAKE_GIT_FAIL_AT", "commit --no-verify");

    auto refused = lc::context_save_result("a1", "second body");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("repair unfinished"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("nothing written"), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(dir / "live_context.md"), "the repair's edit\n");

    th.env().unset("FAKE_GIT_FAIL_AT");
    auto saved = lc::context_save_result("a1", "third body");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(saved->not_committed) << *saved->not_committed;
    EXPECT_EQ(git(dir, {"show", "HEAD~1:live_context.md"}), "the repair's edit");
    EXPECT_NE(git(dir, {"show", "HEAD:live_context.md"}).find("third body"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "a1.repair-1-1"));
}
