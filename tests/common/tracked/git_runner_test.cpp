#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/repo.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::git;
using testsupport::GitRepo;
using Clock = std::chrono::steady_clock;

namespace {

// A TempHome whose PATH starts with the slow fake git.
struct FakeGitHome {
    testsupport::TempHome home;
    fs::path bin = testsupport::install_fake_git(home.root() / "fakebin");
    FakeGitHome(const std::string& mode) {
        const char* path = std::getenv("PATH");
        home.env().set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")).set("FAKE_GIT_MODE", mode);
    }
};

// A process ended by SIGKILL may linger as a zombie until its new parent reaps it.
bool gone_or_zombie(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
        if (auto text = testsupport::read_file(file); text && !text->empty()) return std::stoi(*text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The current directory of a process, or empty.
fs::path platform_cwd(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

// The repository's config includes a FIFO that nobody writes: every git that
// reads that config blocks on it. Past `give_up` (and at the end) the FIFO is
// opened for writing again and again, so a git that waits on it gets an end of
// file and a test of a hang fails instead of hanging.
class HangingConfig {
public:
    HangingConfig(const GitRepo& repo, std::chrono::seconds give_up)
        : fifo_(repo.path().parent_path() / "never-answers.fifo") {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(repo.path() / ".git" / "config", std::ios::app) << "[include]\n\tpath = " << fifo_.string() << "\n";
        releaser_ = std::thread([this, until = Clock::now() + give_up] {
            while (!done_) {
                if (Clock::now() >= until) release();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    HangingConfig(const HangingConfig&) = delete;
    HangingConfig& operator=(const HangingConfig&) = delete;
    ~HangingConfig() {
        done_ = true;
        releaser_.join();
        for (int i = 0; i < 20; ++i) {
            release();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void release() const {
        if (int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    fs::path fifo_;
    std::atomic<bool> done_{false};
    std::thread releaser_;
};

// Our git processes that still work in `dir`, zombies aside.
std::vector<std::uint32_t> gits_in(const fs::path& dir) {
    std::vector<std::uint32_t> out;
    const fs::path want = fs::canonical(dir);
    for (auto pid : platform::process::own_processes()) {
        auto entry = platform::process::read_entry(pid);
        if (entry && entry->name.starts_with("git") && platform::process::read_cwd(pid) == want &&
            !gone_or_zombie(static_cast<pid_t>(pid)))
            out.push_back(pid);
    }
    return out;
}

bool no_git_left_in(const fs::path& dir) {
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!gits_in(dir).empty() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gits_in(dir).empty();
}

}  // namespace

TEST(GitRunner, SuccessIsTrimmedStdoutAndEmptyStdinReachesGit) {
    testsupport::TempHome home;
    // Hashing the empty tree needs stdin closed at once; any hang fails the limit.
    auto r = run_git({"hash-object", "-t", "tree", "--stdin"}, std::string_view{}, std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(GitRunner, StdinIsWrittenAndAChildThatIgnoresItCostsNoSigpipe) {
    testsupport::TempHome home;
    auto r = run_git({"hash-object", "--stdin"}, std::string_view("hello\n"), std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "ce013625030ba8dba906f756967f9e9ca394464a");
    // git --version never reads: our writes hit a closed pipe, which must not kill us.
    std::string big(4 << 20, 'x');
    auto v = run_git({"--version"}, std::string_view(big), std::chrono::seconds(10));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_TRUE(v->starts_with("git version"));
}

TEST(GitRunner, NonZeroKeepsStderrButDisplaysItTrimmed) {
    testsupport::TempHome home;
    auto r = run_git({"-C", home.work().string(), "rev-parse", "HEAD"}, std::nullopt, std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind, GitError::Kind::NonZero);
    EXPECT_TRUE(r.error().detail.ends_with("\n"));
    EXPECT_TRUE(r.error().message().starts_with("git: nonzero exit: fatal: not a git repository"));
    EXPECT_FALSE(r.error().message().ends_with("\n"));
}

// A git killed before it said anything still gives a reason.
TEST(GitRunner, AKilledGitThatSaidNothingIsNamed) {
    FakeGitHome killed("killed");
    auto r = run_git({"-C", killed.home.work().string(), "commit", "-m", "x"}, std::nullopt, std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind, GitError::Kind::NonZero);
    EXPECT_EQ(r.error().message(), "git: nonzero exit: git was ended by a signal");
}

TEST(GitRunner, MissingGitIsSpawnFailed) {
    testsupport::TempHome home;
    home.env().set("PATH", (home.root() / "empty-bin").string());
    auto r = run_git({"--version"}, std::nullopt, std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GitError::Kind::SpawnFailed);
    EXPECT_EQ(r.error().message(), "git: spawn failed (binary missing?)");
    EXPECT_EQ(git_in_dir(home.work(), {"--version"}), std::nullopt);
    EXPECT_EQ(head_branch_or_empty(home.work()), "");
}

TEST(GitRunner, ErrorTexts) {
    EXPECT_EQ((GitError{GitError::Kind::TimedOut, {}}).message(), "git: timed out");
    EXPECT_EQ((GitError{GitError::Kind::Io, "Broken pipe"}).message(), "git: io error: Broken pipe");
}

// A user's environment and config must not reach our commits: repository and
// identity variables, a failing hook and commit signing are all ignored.
TEST(GitRunner, ControlledEnvironmentIgnoresUserHooksSigningAndVariables) {
    testsupport::TempHome home;
    GitRepo repo(home.work() / "repo");
    repo.commit("first");
    repo.git({"config", "commit.gpgsign", "true"});
    repo.git({"config", "gpg.program", "/bin/false"});
    testsupport::write_file(repo.path() / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
    fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
    home.env()
        .set("GIT_DIR", (home.root() / "elsewhere").string())
        .set("GIT_WORK_TREE", (home.root() / "elsewhere").string())
        .set("GIT_INDEX_FILE", (home.root() / "elsewhere/index").string())
        .set("GIT_AUTHOR_NAME", "Intruder")
        .set("GIT_COMMITTER_EMAIL", "intruder@example.invalid")
        .set("LC_ALL", "de_DE.UTF-8");

    auto r = run_git({"-C", repo.path().string(), "commit", "--allow-empty", "-m", "second"}, std::nullopt,
                     std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    home.env().unset("GIT_DIR").unset("GIT_WORK_TREE").unset("GIT_INDEX_FILE");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s|%an|%ce"}), "second|Zor Test|test@zor.invalid");
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));

    auto env = git_environment();
    auto has = [&](const std::string& k, const std::string& v) {
        return std::find(env.begin(), env.end(), std::pair{k, v}) != env.end();
    };
    EXPECT_TRUE(has("LC_ALL", "C"));
    for (const auto& [k, v] : env) EXPECT_NE(k, "GIT_AUTHOR_NAME");
}

TEST(GitRunner, TimeOutKillsSlowGitAndWinsOverItsOutput) {
    FakeGitHome fake("sleep");
    auto start = Clock::now();
    auto r = run_git({"status"}, std::nullopt, std::chrono::milliseconds(300));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);
    EXPECT_LT(took, std::chrono::seconds(8));  // the fake sleeps 10 s

    start = Clock::now();
    EXPECT_EQ(git_in_dir(fake.home.work(), {"status"}), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

// Runs a 300 ms `git worktree add` against a fake whose child keeps the pipes
// open for 30 s; returns that child's pid.
pid_t time_out_with_pipe_holder(FakeGitHome& fake) {
    auto pidfile = fake.home.root() / "holder.pid";
    fake.home.env().set("FAKE_GIT_PIDFILE", pidfile.string());
    auto start = Clock::now();
    auto r = run_git({"worktree", "add", "x"}, std::nullopt, std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // the child holds the pipes 30 s
    EXPECT_FALSE(r.has_value());
    if (!r) {
        EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);  // despite git's exit status 0
    }
    return read_pid(pidfile);
}

// Like `git worktree add`: git exits 0 at once but its child holds the pipes.
TEST(GitRunner, TimeOutReturnsAndKillsGroupWhenGrandchildHoldsPipes) {
    FakeGitHome fake("holder");
    pid_t holder = time_out_with_pipe_holder(fake);
    ASSERT_GT(holder, 0);
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!gone_or_zombie(holder) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone_or_zombie(holder));
}

// A grandchild that left the group can't be killed with it; we still return.
TEST(GitRunner, TimeOutReturnsWhenGrandchildLeftTheGroup) {
    FakeGitHome fake("leaver");
    if (pid_t leaver = time_out_with_pipe_holder(fake); leaver > 0) ::kill(leaver, SIGKILL);
}

TEST(GitProbes, HeadBranchOrEmpty) {
    testsupport::TempHome home;
    GitRepo repo(home.work() / "repo");
    auto first = repo.commit("one");
    repo.commit("two");
    EXPECT_EQ(head_branch_or_empty(repo.path()), "main");
    EXPECT_EQ(head_branch_or_empty(home.work()), "");
    EXPECT_EQ(head_branch_or_empty(home.work() / "missing"), "");
    repo.git({"checkout", "-q", "--detach", first});
    EXPECT_EQ(head_branch_or_empty(repo.path()), "");
}

// An include in the project's config that never answers costs the branch and
// origin probes their limit, and leaves no git behind.
TEST(GitProbes, AConfigThatNeverAnswersCostsOnlyTheProbeLimit) {
    testsupport::TempHome home;
    GitRepo repo(home.work() / "repo");
    repo.commit("one");
    repo.git({"remote", "add", "origin", "https://example.invalid/org/tool.git"});
    ASSERT_EQ(head_branch_or_empty(repo.path()), "main");
    ASSERT_EQ(common::tracked::repo::git_remote_basename(repo.path()), "tool");

    HangingConfig hang(repo, std::chrono::seconds(20));
    auto start = Clock::now();
    EXPECT_EQ(head_branch_or_empty(repo.path()), "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    start = Clock::now();
    EXPECT_EQ(common::tracked::repo::git_remote_basename(repo.path()), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(no_git_left_in(repo.path()));
}

// The commands that record the project's branch and name, run in such a project.
TEST(GitProbes, SaveAmendAndSignoffReturnInAProjectWhoseConfigNeverAnswers) {
    testsupport::TempHome home;
    GitRepo repo(home.work() / "repo");
    repo.commit("one");
    // A Psyche for the signoff to reach: ready, its session published.
    fs::create_directories(common::core::kivery::perch_dir("alpha-psyche"));
    testsupport::write_file(common::core::kivery::ready_file("alpha-psyche"), "");
    testsupport::write_file(common::core::kivery::perch_dir("alpha-psyche") / "wrapper-state.json",
                            R"({"session_uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "gen": 1, )"
                            R"("last_fresh_launch_epoch": 0})");
    ASSERT_EQ(testsupport::run_zor({"live", "context-save", "alpha", "before"}).exit_code, 0);

    HangingConfig hang(repo, std::chrono::seconds(45));
    testsupport::CwdGuard cwd(repo.path());
    const std::vector<std::vector<std::string>> commands = {
        {"live", "context-save", "alpha", "inside"},
        {"live", "amend-signoff", "alpha", "more"},
        {"live", "signoff", "alpha", "true"},
    };
    for (const auto& args : commands) {
        const auto start = Clock::now();
        auto r = testsupport::run_zor(args, {.timeout = std::chrono::seconds(90)});
        EXPECT_FALSE(r.timed_out) << args[1];
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << args[1] << ": " << r.err;
        EXPECT_TRUE(no_git_left_in(repo.path())) << args[1];
        if (args[1] == "context-save") {
            EXPECT_EQ(r.out, "SAVED:alpha\n") << r.err;
        }
    }
}

TEST(GitProbes, CommitsSinceCountsAndRejectsBadIdsWithoutRunningGit) {
    testsupport::TempHome home;
    GitRepo repo(home.work() / "repo");
    auto first = repo.commit("one");
    repo.commit("two");
    repo.commit("three");
    EXPECT_EQ(commits_since_in(repo.path(), first), 2u);
    EXPECT_EQ(commits_since_in(repo.path(), first.substr(0, 7)), 2u);
    EXPECT_EQ(commits_since_in(repo.path(), repo.head()), 0u);
    EXPECT_EQ(commits_since_in(home.work(), std::string(40, '0')), std::nullopt);
    {
        testsupport::CwdGuard cwd(repo.path());
        EXPECT_EQ(commits_since(first), 2u);
    }

    // With the fake git on PATH, any run would leave a line in its log.
    FakeGitHome fake("ok");
    auto log = fake.home.root() / "git.log";
    fake.home.env().set("FAKE_GIT_LOG", log.string());
    for (const std::string& bad : std::vector<std::string>{"", "abc", "HEAD", "--all", "main", "abc..def", "-1234", "12 34", "g123",
                            std::string(65, 'a'), first + "\n"}) {
        EXPECT_EQ(commits_since_in(repo.path(), bad), std::nullopt) << bad;
    }
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(is_commit_id("abcd"));
    EXPECT_TRUE(is_commit_id(std::string(64, 'F')));
}

TEST(GitProbes, CommitsUnpulledCountsUpstreamAhead) {
    testsupport::TempHome home;
    GitRepo upstream(home.work() / "upstream");
    upstream.commit("base");
    testsupport::git_checked(home.work(), {"clone", "-q", upstream.path().string(), "clone"});
    auto clone = home.work() / "clone";
    EXPECT_EQ(commits_unpulled_in(clone), 0u);
    upstream.commit("ahead 1");
    upstream.commit("ahead 2");
    testsupport::git_checked(clone, {"fetch", "-q"});
    EXPECT_EQ(commits_unpulled_in(clone), 2u);
    {
        testsupport::CwdGuard cwd(clone);
        EXPECT_EQ(commits_unpulled(), 2u);
    }
    EXPECT_EQ(commits_unpulled_in(upstream.path()), std::nullopt);  // no upstream
    EXPECT_EQ(commits_unpulled_in(home.work()), std::nullopt);      // no repository
}

TEST(Hostname, ComputernameThenTheSystemsNameWithoutAChild) {
    testsupport::TempHome home;
    home.env().set("COMPUTERNAME", " box-1 ");
    EXPECT_EQ(hostname(), " box-1 ");  // used unchanged

    home.env().set("COMPUTERNAME", "");
    auto expected = testsupport::run_process({"hostname"}).out;
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
    EXPECT_EQ(hostname(), expected.empty() ? "unknown" : expected);

    // The same name with no `hostname` program to run.
    home.env().unset("COMPUTERNAME").set("PATH", (home.root() / "empty-bin").string());
    EXPECT_EQ(hostname(), expected.empty() ? "unknown" : expected);
}

// A git killed at its time limit leaves its lock (index.lock, HEAD.lock, its
// branch's), on which every later git that needs it fails. The runner removes
// it after an index-writing command in the tracked store, in a plain and in a
// linked worktree, but not while another git of ours works in that tree; and
// never in a repository of the user's, nor after a probe, which takes no lock
// of ours.
TEST(GitRunner, KilledRunLeavesNoIndexLockUnlessAnotherGitWorksThere) {
    FakeGitHome fake("locker");
    const fs::path store = common::core::kivery::tracked_root();
    const fs::path plain = store / "agents" / "plain";
    const fs::path linked = store / "agents" / "linked";
    const fs::path linked_store = store / "seed" / "worktrees" / "linked";
    const fs::path project = fake.home.work() / "project";
    fs::create_directories(plain / ".git");
    fs::create_directories(linked_store);
    fs::create_directories(project / ".git");
    fs::create_directories(store / "seed" / "refs" / "heads");
    testsupport::write_file(linked / ".git", "gitdir: " + linked_store.string() + "\n");
    struct Case {
        fs::path tree, lock;
        std::vector<std::string> command;
        bool removed;
    };
    const Case cases[] = {
        {plain, plain / ".git" / "index.lock", {"add", "--", "f"}, true},
        {linked, linked_store / "index.lock", {"commit", "-m", "x"}, true},
        {linked, linked_store / "HEAD.lock", {"commit", "-m", "x"}, true},
        {linked, store / "seed" / "refs" / "heads" / "a-linked.lock", {"commit", "-m", "x"}, true},
        {plain, plain / ".git" / "index.lock", {"log", "-1"}, false},
        {project, project / ".git" / "index.lock", {"add", "--", "f"}, false},
        {project, project / ".git" / "index.lock", {"rev-parse", "--show-toplevel"}, false},
    };
    for (const auto& c : cases) {
        fake.home.env().set("FAKE_GIT_LOCK", c.lock.string());
        std::vector<std::string> args{"-C", c.tree.string()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto r = run_git(args, std::nullopt, std::chrono::milliseconds(300));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);
        EXPECT_EQ(fs::exists(c.lock), !c.removed) << c.tree << " " << c.command[0];
        fs::remove(c.lock);
    }

    // Another git at work in the tree (the fake, asleep there): its lock may be
    // the one we see, so it stays.
    const fs::path lock = plain / ".git" / "index.lock";
    fake.home.env().set("FAKE_GIT_LOCK", lock.string());
    pid_t other = ::fork();
    if (other == 0) {
        ::setenv("FAKE_GIT_MODE", "sleep", 1);
        if (::chdir(plain.c_str()) == 0) {
            const std::string git = (fake.bin / "git").string();
            ::execl(git.c_str(), "git", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // In the tree and named git: the child has its cwd before its exec, and
    // until the exec it is no git to the runner.
    auto give_up = Clock::now() + std::chrono::seconds(30);
    auto is_git = [](pid_t pid) {
        auto entry = platform::process::read_entry(static_cast<std::uint32_t>(pid));
        return entry && entry->name.starts_with("git");
    };
    while ((platform_cwd(other) != fs::canonical(plain) || !is_git(other)) && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto r = run_git({"-C", plain.string(), "add", "--", "f"}, std::nullopt, std::chrono::milliseconds(300));
    EXPECT_FALSE(r.has_value());  // times out, leaving its lock
    EXPECT_TRUE(fs::exists(lock));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
