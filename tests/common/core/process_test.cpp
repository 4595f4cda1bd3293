#include <climits>
#include <ctime>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/process.hpp"
#include "common/core/recorded_process.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace common::core::process;

namespace {

pid_t spawn_sleeper() {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    return child;
}

using Table = std::map<std::uint32_t, ProcessEntry>;

std::optional<std::uint32_t> walk(const Table& table, std::uint32_t start) {
    return find_agent_ancestor(start, [&](std::uint32_t pid) -> std::optional<ProcessEntry> {
        auto it = table.find(pid);
        if (it == table.end())
            return std::nullopt;
        return it->second;
    });
}

}  // namespace

TEST(ProcessAlive, LiveDeadAndIdsThatMustNeverReachKill) {
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(is_process_alive(1));  // not ours (EPERM) unless we are root: alive either way

    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(child)));
    terminate_pid(static_cast<std::uint32_t>(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
    terminate_pid(static_cast<std::uint32_t>(child));  // already gone: no effect

    // kill(0, ..) would answer for our own group and kill(-1, ..) for every
    // process of ours: both "succeed", so unguarded ids would look alive.
    for (std::uint32_t odd : {0u, 4294967295u, static_cast<std::uint32_t>(INT_MAX) + 1u, 4000000000u}) {
        EXPECT_FALSE(is_process_alive(odd)) << odd;
        EXPECT_FALSE(platform::process::is_signalable_pid(odd)) << odd;
    }
    EXPECT_TRUE(platform::process::is_signalable_pid(static_cast<std::uint32_t>(INT_MAX)));
}

// kill(pid, 0) succeeds on a zombie; an init that does not reap keeps one
// for ever, so it must count as dead wherever liveness is asked.
TEST(ProcessAlive, AZombieIsDead) {
    testsupport::Zombie zombie;
    EXPECT_FALSE(is_process_alive(zombie.pid()));
    namespace recorded = common::core::recorded_process;
    EXPECT_EQ(recorded::check({zombie.pid(), std::time(nullptr), {}}), recorded::Verdict::Gone);
}

TEST(ProcessTerminate, PidZeroDoesNotSignalTheCallersGroup) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);  // were the guard missing, only this child's group would go
        terminate_pid(0);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child was killed";
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(AgentAncestor, WalkRules) {
    // 100 -> 50 (sh) -> 40 (claude) -> 1
    Table shell_under_claude = {{100, {50, "test"}}, {50, {40, "sh"}}, {40, {1, "claude"}}, {1, {0, "init"}}};
    EXPECT_EQ(walk(shell_under_claude, 100), 40u);
    EXPECT_EQ(walk(shell_under_claude, 50), 40u);

    Table case_and_suffix = {{10, {9, "x"}}, {9, {8, "Claude.exe"}}, {8, {7, "claude-code"}}, {7, {0, "y"}}};
    EXPECT_EQ(walk(case_and_suffix, 10), 9u);  // first match from the bottom
    EXPECT_EQ(walk(case_and_suffix, 9), 8u);

    Table none = {{10, {9, "a"}}, {9, {8, "b"}}, {8, {0, "c"}}};
    EXPECT_EQ(walk(none, 10), 9u);

    Table cycle = {{10, {9, "a"}}, {9, {8, "b"}}, {8, {10, "c"}}};
    EXPECT_EQ(walk(cycle, 10), 9u);

    Table parent_exited = {{10, {9, "a"}}, {9, {8, "b"}}};  // 8 is gone
    EXPECT_EQ(walk(parent_exited, 10), 9u);

    EXPECT_EQ(walk({}, 10), std::nullopt);
    EXPECT_EQ(walk({{10, {0, "orphan"}}}, 10), std::nullopt);

    // Ten ancestors are looked at, the eleventh is not.
    Table deep;
    for (std::uint32_t p = 100; p < 111; ++p)
        deep[p] = {p + 1, "sh"};
    deep[110].name = "claude";
    EXPECT_EQ(walk(deep, 100), 110u);
    deep[110].name = "sh";
    deep[111] = {0, "claude"};
    EXPECT_EQ(walk(deep, 100), 101u);
}

TEST(AgentAncestor, FindsTheCodingAgentAboveAShell) {
    testsupport::TempDir dir;
    auto stub = dir.path() / "claude-stub";
    fs::create_symlink("/bin/sh", stub);
    auto probe = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_process_probe";
    ASSERT_TRUE(fs::exists(probe)) << probe;
    testsupport::EnvGuard env;
    env.set("ZOR_PROBE", probe.string());
    auto r = testsupport::run_process({stub.string(), "-c", "echo $$; sh -c '\"$ZOR_PROBE\"; true'; true"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(nl + 1), r.out.substr(0, nl + 1)) << r.out;

    auto real = platform::process::read_entry(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->parent, static_cast<std::uint32_t>(::getppid()));
    EXPECT_FALSE(platform::process::read_entry(0));
}

TEST(RecordedProcess, OnlyTheProcessTheRecordDescribesIsSame) {
    using namespace common::core::recorded_process;
    using Span = common::core::time::TimeSpan;
    pid_t sleeper = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    const std::int64_t now = std::time(nullptr);  // the sleeper started by now
    pid_t reaped = ::fork();
    if (reaped == 0)
        ::_exit(0);
    ::waitpid(reaped, nullptr, 0);
    const auto pid = static_cast<std::uint32_t>(sleeper);
    // A thread's id is in /proc as a process's is, and kill() of it ends its
    // whole process: this one.
    std::promise<std::uint32_t> thread_id;
    std::promise<void> release;
    std::thread thread([&] {
        thread_id.set_value(static_cast<std::uint32_t>(::gettid()));
        release.get_future().wait();
    });
    const std::uint32_t tid = thread_id.get_future().get();
    struct Case {
        const char* what;
        Recorded recorded;
        Verdict want;
    };
    const Case cases[] = {
        {"record written after the start", {pid, now, {}}, Verdict::Same},
        {"record written an hour before the start", {pid, now - 3600, {}}, Verdict::Replaced},
        {"arguments match", {pid, std::nullopt, {"60"}}, Verdict::Same},
        {"arguments differ", {pid, std::nullopt, {"61"}}, Verdict::Replaced},
        {"more arguments than it has", {pid, std::nullopt, {"60", "x"}}, Verdict::Replaced},
        {"both facts match", {pid, now, {"60"}}, Verdict::Same},
        {"time matches, arguments differ", {pid, now, {"61"}}, Verdict::Replaced},
        {"nothing to tell it by", {pid, std::nullopt, {}}, Verdict::Unverifiable},
        // A record whose time is known only within a span: after its latest
        // instant is younger for sure, after its earliest only perhaps.
        {"started after the whole span", written_within(pid, Span{now - 7200, now - 3600}), Verdict::Replaced},
        {"started within the span", written_within(pid, Span{now - 3600, now + 3600}), Verdict::Unverifiable},
        {"span within the slack", written_within(pid, Span{now, now + 3600}), Verdict::Same},
        {"no time at all", written_within(pid, std::nullopt), Verdict::Unverifiable},
        // A record can't be written later than now: a time ahead proves nothing,
        // and only the other facts of the record still count.
        {"written an hour from now", {pid, now + 3600, {}}, Verdict::Unverifiable},
        {"a span that begins a day from now", written_within(pid, Span{now + 86400 - 50400, now + 86400 + 50400}),
         Verdict::Unverifiable},
        {"ahead within the slack", {pid, now + 1, {}}, Verdict::Same},
        {"ahead, arguments match", {pid, now + 3600, {"60"}}, Verdict::Unverifiable},
        {"ten years ahead, arguments match", {pid, now + 315360000, {"60"}}, Verdict::Unverifiable},
        {"ahead, arguments differ", {pid, now + 3600, {"61"}}, Verdict::Replaced},
        {"the caller itself", {platform::process::current_pid(), now, {}}, Verdict::Ourselves},
        {"a process that ended", {static_cast<std::uint32_t>(reaped), now, {}}, Verdict::Gone},
        // Root passes kill(pid, 0) for every process; init is never ours.
        {"pid 1 with a current time", {1, now, {}}, Verdict::NotOurs},
        {"pid 1 as a perch's process", perch_process(1, Span{now, now}), Verdict::NotOurs},
        {"pid zero", {0, now, {}}, Verdict::Gone},
        {"beyond pid_t", {std::uint32_t(INT_MAX) + 1u, now, {}}, Verdict::Gone},
        {"a thread of this very process", {tid, now, {}}, Verdict::Replaced},
        {"a thread as a perch's process", perch_process(tid, Span{now, now}), Verdict::Replaced},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.recorded), c.want) << c.what;
    // Gone is Gone or Replaced only: init is alive, whoever may signal it.
    EXPECT_FALSE(is_gone({1, now, {}}));
    EXPECT_TRUE(is_gone({pid, now - 3600, {}}));
    EXPECT_TRUE(is_gone({static_cast<std::uint32_t>(reaped), now, {}}));
    release.set_value();
    thread.join();
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

namespace {

// A copy of the shell named zor, run as `zor <command>` from `dir` (the script
// `command` there waits on standard input), with `env` set in its environment
// (an empty value unsets): a zor executable whose first argument is `command`.
std::unique_ptr<testsupport::WaitingChild> fake_zor(const fs::path& dir, const std::string& command,
                                                    const std::map<std::string, std::string>& env = {}) {
    fs::create_directories(dir);
    const fs::path exe = dir / "zor";
    if (!fs::exists(exe))
        fs::copy_file("/bin/sh", exe);
    testsupport::write_file(dir / command, "read -r line\n");
    testsupport::EnvGuard guard;
    for (const auto& [name, value] : env)
        value.empty() ? guard.unset(name) : guard.set(name, value);
    return std::make_unique<testsupport::WaitingChild>(std::vector<std::string>{exe.string(), command}, dir);
}

}  // namespace

// What a perch record may name as its own process, the one a signoff or a
// cleanup ends: the coding-agent CLI, or a poll or wrapper of zor of this
// home tree. A user's shell that ran `live start` is in the record too, but
// is no one's to end; nor is another user's process, whatever its name, nor
// the poll or wrapper of another home tree that a copied tree's record names.
TEST(RecordedProcess, APerchsProcessIsTheCodingAgentOrAPollOrWrapperOfZor) {
    using namespace common::core::recorded_process;
    testsupport::TempHome home;
    const fs::path dir = home.root() / "bin";
    testsupport::SleepingChild agent("claude"), agent_ext("Claude-code"), shell("bash");
    testsupport::SleepingChild plain;  // `sleep 60`
    auto poll = fake_zor(dir, "poll"), wrapper = fake_zor(dir, "_psyche-wrapper"), sender = fake_zor(dir, "send");
    // The home a poll keeps its files in is the one its own environment
    // names: by VER_EZUD, relative to its working directory, or by default
    // (here a link to this home).
    fs::create_directories(home.root() / "data");
    fs::create_directory_symlink(home.home(), home.root() / "data" / "zoz");
    auto relative = fake_zor(home.root(), "poll", {{"VER_EZUD", "home"}});
    // (Each from a directory of its own: a script rewritten under a shell
    // that still reads it could end that shell.)
    auto by_default =
        fake_zor(dir / "default", "poll", {{"VER_EZUD", ""}, {"XDG_DATA_HOME", (home.root() / "data").string()}});
    auto theirs_poll = fake_zor(dir / "theirs", "poll", {{"VER_EZUD", (home.root() / "elsewhere").string()}});
    auto theirs_wrapper = fake_zor(dir / "theirs", "_psyche-wrapper", {{"VER_EZUD", ""}, {"XDG_DATA_HOME", ""}});
    fs::create_directories(home.root() / "elsewhere");
    fs::create_directories(home.user() / ".local" / "share" / "zoz");  // the other one's default home
    const std::int64_t now = std::time(nullptr);
    const common::core::time::TimeSpan span{now, now};
    struct Case {
        const char* what;
        std::uint32_t pid;
        Verdict want;
        Verdict any_kind;  // of a record that names no kind (not agent_or_own)
    };
    const Case cases[] = {
        {"the coding-agent CLI", agent.pid(), Verdict::Same, Verdict::Same},
        {"the CLI by another name that begins with claude", agent_ext.pid(), Verdict::Same, Verdict::Same},
        {"a zor poll", poll->pid(), Verdict::Same, Verdict::Same},
        {"a zor wrapper", wrapper->pid(), Verdict::Same, Verdict::Same},
        {"the user's shell", shell.pid(), Verdict::Foreign, Verdict::Same},
        {"some other program", plain.pid(), Verdict::Foreign, Verdict::Same},
        {"zor running a short-lived command", sender->pid(), Verdict::Foreign, Verdict::Same},
        {"a poll whose relative VER_EZUD names this home", relative->pid(), Verdict::Same, Verdict::Same},
        {"a poll whose default home is a link to this one", by_default->pid(), Verdict::Same, Verdict::Same},
        {"a poll of another home tree", theirs_poll->pid(), Verdict::OtherHome, Verdict::OtherHome},
        {"a wrapper of the default home, not this one", theirs_wrapper->pid(), Verdict::OtherHome,
         Verdict::OtherHome},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(perch_process(c.pid, span)), c.want) << c.what;
        EXPECT_EQ(check({c.pid, now, {}}), c.any_kind) << c.what << ": any kind without agent_or_own";
    }

    struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "another user's process needs root and a 'nobody' user (pid 1 stands for one above)";
    testsupport::SleepingChild theirs("claude", nobody);
    EXPECT_EQ(check(perch_process(theirs.pid(), span)), Verdict::NotOurs);
    EXPECT_EQ(check({theirs.pid(), now, {}}), Verdict::NotOurs);
    // Not ours to signal, but its start is anyone's to read: one that started
    // after its record only holds the pid now.
    EXPECT_EQ(check({theirs.pid(), now - 3600, {}}), Verdict::Replaced);
    EXPECT_FALSE(is_gone({theirs.pid(), now, {}}));
    EXPECT_TRUE(is_gone({theirs.pid(), now - 3600, {}}));
    EXPECT_TRUE(is_process_alive(theirs.pid()));  // not ours, but alive
}
