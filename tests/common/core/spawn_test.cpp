#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/spawn.hpp"
#include "support/child.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using testsupport::gone;
using common::core::spawn::ChildSpec;
using common::core::spawn::EnvList;
using common::core::spawn::spawn_capture_no_inherit;
using common::core::spawn::spawn_detached_unix;
using testsupport::fixture_path;

namespace {

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string numbered(const char* tag, long n) {
    std::string s;
    char line[32];
    for (long i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%s %08ld\n", tag, i);
        s += line;
    }
    return s;
}

ChildSpec probe(std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = fixture_path("spawn_probe").string();
    spec.args = std::move(args);
    return spec;
}

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(Spawn, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    testsupport::TempHome home;
    // 200k lines of 13 bytes: about 2.6 MB on each stream, far past any pipe buffer.
    auto r = spawn_capture_no_inherit(probe({"flood", "200000"}));
    ASSERT_TRUE(r.has_value()) << common::core::spawn::describe(r.error());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->stdout == numbered("out", 200000));
    EXPECT_TRUE(r->stderr == numbered("err", 200000));
}

TEST(Spawn, ReportsExitCodesAndSignalsAsMinusOne) {
    testsupport::TempHome home;
    auto quiet = spawn_capture_no_inherit(probe({"exit", "7"}));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->exit_code, 7);
    EXPECT_TRUE(quiet->stdout.empty());
    EXPECT_TRUE(quiet->stderr.empty());

    auto killed = spawn_capture_no_inherit(probe({"kill"}));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->exit_code, -1);
}

TEST(Spawn, ArgumentsArriveUnchangedWithoutAShell) {
    testsupport::TempHome home;
    const std::vector<std::string> args = {"x y", "say \"hi\"", "ends\\", "", "$(touch pwned)", "a\nb", "*"};
    std::vector<std::string> argv{"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = spawn_capture_no_inherit(probe(argv));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(split_nul(r->stdout), args);
    EXPECT_FALSE(fs::exists(home.work() / "pwned"));
}

TEST(Spawn, NoEnvironmentInheritsAGivenOneIsTheWhole) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    auto inherited = spawn_capture_no_inherit(probe({"env"}));
    ASSERT_TRUE(inherited.has_value());
    auto vars = split_nul(inherited->stdout);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ZOR_SPAWN_MARK=inherited"), vars.end());

    auto spec = probe({"env"});
    spec.env = EnvList{{"ONLY", "this"}, {"AND", "that=too"}};
    auto given = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(split_nul(given->stdout), (std::vector<std::string>{"ONLY=this", "AND=that=too"}));

    spec.env = EnvList{};
    auto none = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(split_nul(none->stdout), std::vector<std::string>{}) << "an empty list is no environment, not ours";
}

TEST(Spawn, ChildGetsOnlyItsPipesNullStdinAndOwnSession) {
    testsupport::TempHome home;
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto r = spawn_capture_no_inherit(probe({"fds"}));
    ::close(leaky);
    ASSERT_TRUE(r.has_value());
    const std::string& out = r->stdout;
    EXPECT_NE(out.find("0 /dev/null\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 pipe:"), std::string::npos) << out;
    EXPECT_NE(out.find("2 pipe:"), std::string::npos) << out;
    EXPECT_NE(out.find("stdin-eof"), std::string::npos) << out;
    EXPECT_NE(out.find("own-session"), std::string::npos) << out;
    // Besides 0-2 only the descriptor the probe opened to list /proc/self/fd.
    int others = 0;
    for (std::size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; ++pos) {
        auto start = out.rfind('\n', pos - 1);
        start = start == std::string::npos ? 0 : start + 1;
        auto fd = std::atoi(out.substr(start, pos - start).c_str());
        if (std::isdigit(static_cast<unsigned char>(out[start])) && fd > 2) ++others;
    }
    EXPECT_EQ(others, 1) << out;
}

TEST(Spawn, MissingProgramFailsAndLeaksNoDescriptor) {
    testsupport::TempHome home;
    int before = open_fd_count();
    ChildSpec spec;
    spec.program = (home.root() / "no-such-program").string();
    auto r = spawn_capture_no_inherit(spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what, common::core::spawn::ChildFailure::Start);
    EXPECT_EQ(common::core::spawn::describe(r.error()), common::core::spawn::ERR_START);
    EXPECT_EQ(open_fd_count(), before);
}

TEST(Spawn, DetachedChildHasNullStreamsOwnSessionAndIsNotOurs) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    auto report = home.root() / "detached.txt";
    auto spec = probe({"detached", report.string()});
    spec.env = EnvList{{"ZOR_SPAWN_MARK", "explicit"}};
    auto pid = spawn_detached_unix(spec);
    ASSERT_TRUE(pid.has_value()) << common::core::spawn::describe(pid.error());
    EXPECT_GT(*pid, 0u);
    // Not our child: nothing for us to reap, so it can never be our zombie.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto facts = testsupport::read_file(report);
    ASSERT_TRUE(facts.has_value());
    EXPECT_NE(facts->find("0 /dev/null\n"), std::string::npos) << *facts;
    EXPECT_NE(facts->find("1 /dev/null\n"), std::string::npos) << *facts;
    EXPECT_NE(facts->find("2 /dev/null\n"), std::string::npos) << *facts;
    EXPECT_NE(facts->find("own-session"), std::string::npos) << *facts;
    EXPECT_EQ(facts->find("ppid " + std::to_string(::getpid()) + "\n"), std::string::npos) << *facts;
    EXPECT_NE(facts->find("mark explicit\n"), std::string::npos) << *facts;
}

TEST(Spawn, DetachedMissingProgramIsAnError) {
    testsupport::TempHome home;
    ChildSpec spec;
    spec.program = (home.root() / "no-such-program").string();
    auto r = spawn_detached_unix(spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(common::core::spawn::describe(r.error()), common::core::spawn::ERR_START);
}

TEST(Spawn, WithEnvReplacesInPlaceOrAppends) {
    EnvList env{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(common::core::spawn::with_env(env, "A", "9"), (EnvList{{"A", "9"}, {"B", "2"}}));
    EXPECT_EQ(common::core::spawn::with_env(env, "C", "3"), (EnvList{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Spawn, KeepsOutputUpToTheCapAndCountsTheRest) {
    testsupport::TempHome home;
    auto spec = probe({"flood", "200000"});
    spec.output_cap = 1000;
    auto r = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(r.has_value()) << common::core::spawn::describe(r.error());
    // Still drained to the end: the child was never left blocked on a full pipe.
    EXPECT_EQ(r->exit_code, 0);
    const std::string whole_out = numbered("out", 200000);
    EXPECT_EQ(r->stdout, whole_out.substr(0, 1000));
    EXPECT_EQ(r->stdout_dropped, whole_out.size() - 1000);
    EXPECT_EQ(r->stderr.size(), 1000u);
    EXPECT_EQ(r->stderr_dropped, numbered("err", 200000).size() - 1000);
    EXPECT_FALSE(r->timed_out);

    EXPECT_EQ(ChildSpec{}.output_cap, 16u * 1024 * 1024) << "every caller gets the cap";
}

// The group kill itself is the git runner's watchdog (GitRunner tests); here
// the limit travels in the ChildSpec and the result says it struck.
TEST(Spawn, TimeLimitInTheSpecEndsTheRun) {
    testsupport::TempHome home;
    ChildSpec spec;
    spec.program = "sleep";
    spec.args = {"300"};
    spec.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(r.has_value()) << common::core::spawn::describe(r.error());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Spawn, CliRunTimeoutIsASettingWithASaneDefault) {
    using std::chrono::seconds;
    struct Case {
        std::optional<std::string> value;
        seconds expected;
    };
    const Case cases[] = {
        {std::nullopt, seconds(900)}, {"", seconds(900)},      {"5", seconds(5)},
        {"3600", seconds(3600)},      {"0", seconds(900)},     {"-5", seconds(900)},
        {"10s", seconds(900)},        {" 10", seconds(900)},   {"31536000", seconds(31536000)},
        {"31536001", seconds(900)},   {"99999999999999999999", seconds(900)},
    };
    for (const auto& c : cases) {
        testsupport::EnvGuard env;
        if (c.value)
            env.set("ZOR_CLI_RUN_TIMEOUT_S", *c.value);
        else
            env.unset("ZOR_CLI_RUN_TIMEOUT_S");
        EXPECT_EQ(common::core::spawn::cli_run_timeout(), c.expected) << c.value.value_or("(unset)");
    }
}

// The forked start behind die_with_parent gives the child what posix_spawn
// gives it (a session of its own, only its pipes, its input, its directory,
// its exit), and the child's whole process group ends the moment the process
// that started it is killed.
TEST(Spawn, DieWithParentChildIsLikeAnyOtherAndEndsWithItsParent) {
    testsupport::TempHome home;
    auto spec = probe({"fds"});
    spec.die_with_parent = true;
    spec.time_limit = std::chrono::seconds(30);
    auto probe = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->exit_code, 0);
    EXPECT_NE(probe->stdout.find("0 /dev/null\n"), std::string::npos) << probe->stdout;
    EXPECT_NE(probe->stdout.find("session-led-by-parent"), std::string::npos) << probe->stdout;
    for (const auto& [args, code] : {std::pair{std::vector<std::string>{"exit", "3"}, 3},
                                     std::pair{std::vector<std::string>{"kill"}, -1}}) {
        auto end = ChildSpec(spec);
        end.args = args;
        auto r = spawn_capture_no_inherit(end);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, code) << args[0];
        EXPECT_FALSE(r->timed_out);
    }

    spec.program = "sh";
    spec.args = {"-c", "pwd; cat"};
    spec.input = "fed";
    spec.cwd = home.root().string();
    auto fed = spawn_capture_no_inherit(spec);
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->stdout, fs::canonical(home.root()).string() + "\nfed");
    // Standard output to a descriptor of the caller's (the wrapper's poll file).
    const fs::path out_file = home.root() / "out.txt";
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 3);
    spec.capture_stdout = false;
    spec.stdout_fd = out_fd;
    auto to_file = spawn_capture_no_inherit(spec);
    ::close(out_fd);
    ASSERT_TRUE(to_file.has_value());
    EXPECT_EQ(testsupport::read_file(out_file), fs::canonical(home.root()).string() + "\nfed");
    spec.program = (home.root() / "no-such-program").string();
    auto missing = spawn_capture_no_inherit(spec);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().what, common::core::spawn::ChildFailure::Start);

    const fs::path pid_file = home.root() / "child.pid";
    pid_t parent = ::fork();
    if (parent == 0) {
        ChildSpec sleeper;
        sleeper.program = "sh";
        // The child's own child, in its group, as a tool a CLI run starts;
        // and one that left the group for a session of its own.
        sleeper.args = {"-c", "sleep 60 & g=$!; setsid sleep 60 & echo $$ $g $! > '" + pid_file.string() +
                                  ".tmp'; mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                                  "'; exec sleep 60"};
        sleeper.die_with_parent = true;
        (void)spawn_capture_no_inherit(sleeper);
        ::_exit(0);
    }
    ASSERT_GT(parent, 0);
    pid_t child = 0, grandchild = 0, left_group = 0;
    for (int i = 0; i < 500 && left_group <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::istringstream pids(testsupport::read_file(pid_file).value_or(""));
        pids >> child >> grandchild >> left_group;
    }
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(left_group, 0);
    // The group's watcher is a copy of the caller that never execs: its
    // arguments say what it is, so it never passes for the caller.
    const auto stat = testsupport::read_file("/proc/" + std::to_string(child) + "/stat").value_or("");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t watcher = 0;
    fields >> state >> watcher;
    const auto title = testsupport::read_file("/proc/" + std::to_string(watcher) + "/cmdline").value_or("");
    EXPECT_EQ(title.substr(0, title.find('\0')), "zor-run-watcher") << title;
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    auto gone = [](pid_t pid) {
        auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat || stat->find(") Z ") != std::string::npos;
    };
    for (int i = 0; i < 500 && !(gone(child) && gone(grandchild) && gone(left_group)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone(child)) << "the child outlived the process that started it";
    EXPECT_TRUE(gone(grandchild)) << "the child's own child outlived the process that started it";
    EXPECT_TRUE(gone(left_group)) << "the child's child in its own session outlived the process that started it";
    for (pid_t pid : {child, grandchild, left_group})
        if (!gone(pid)) ::kill(pid, SIGKILL);
}

namespace {

// The pids a script wrote to `file`, once it has (within 10 s).
std::vector<pid_t> pids_in(const fs::path& file, std::size_t count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 500 && pids.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids.clear();
        std::istringstream in(testsupport::read_file(file).value_or(""));
        for (pid_t p; in >> p;) pids.push_back(p);
    }
    return pids;
}

// "sh -c" with `script`, after which `pid_file` holds the pids it echoed.
ChildSpec script_run(const std::string& script, const fs::path& pid_file) {
    ChildSpec spec;
    spec.program = "sh";
    const std::string f = "'" + pid_file.string() + "'";
    std::string text = script;
    if (auto at = text.find("PIDS"); at != std::string::npos)
        text.replace(at, 4, "> " + f + ".tmp; mv " + f + ".tmp " + f);
    spec.args = {"-c", text};
    spec.die_with_parent = true;
    spec.time_limit = std::chrono::seconds(60);
    return spec;
}

// The child's pid (its group's) once it is published and the script has
// written its pids.
pid_t published(const std::atomic<int>& running, const fs::path& pid_file) {
    if (pids_in(pid_file, 1).empty())
        return 0;
    for (int i = 0; i < 500 && running.load() <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return running.load();
}

void kill_left(const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        if (p > 0 && !gone(p)) ::kill(p, SIGKILL);
}

}  // namespace

// Whatever the child started (a tool in its group, one in a session of its
// own, one deaf to SIGTERM, each holding its output open) ends with it, and
// the wait ends with the child, not when they would have.
TEST(Spawn, DieWithParentChildTakesEveryDescendantAlongWhenItEnds) {
    testsupport::TempHome home;
    const fs::path pid_file = home.root() / "pids";
    auto spec = script_run("sleep 60 & a=$!; setsid sleep 60 & b=$!; (trap '' TERM; exec sleep 60) & "
                           "echo $a $b $! PIDS; echo done",
                           pid_file);
    const auto started = std::chrono::steady_clock::now();
    auto r = spawn_capture_no_inherit(spec);
    const auto pids = pids_in(pid_file, 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t p : pids)
        EXPECT_TRUE(gone(p)) << p;
    kill_left(pids);
}

// A SIGTERM to the child's group (a stop passed on) gives its processes
// stop_grace to end by themselves; what ignores it is killed after that. A
// stop requested before the child ran reaches it all the same.
TEST(Spawn, DieWithParentStopGivesAGraceThenEndsWhatIgnoresIt) {
    testsupport::TempHome home;
    struct Case {
        const char* what;
        std::string script;
        bool stop_before_start;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "sleep 60 & echo $! PIDS; wait", false},
        {"ignores SIGTERM", "trap '' TERM; (sleep 60; :) & echo $! PIDS; sleep 60; echo late", false},
        {"stopped before it ran", "sleep 60", true},
    };
    for (const auto& c : cases) {
        const fs::path pid_file = home.root() / (std::string("pids-") + c.what[0]);
        auto spec = script_run(c.script, pid_file);
        spec.stop_grace = std::chrono::milliseconds(500);
        std::atomic<int> running{0};
        std::atomic<bool> stop{c.stop_before_start};
        spec.running_pid = &running;
        spec.stop_requested = &stop;
        std::thread stopper;
        if (!c.stop_before_start)
            stopper = std::thread([&] {
                if (pid_t group = published(running, pid_file); group > 0)
                    ::kill(-group, SIGTERM);
            });
        const auto started = std::chrono::steady_clock::now();
        auto r = spawn_capture_no_inherit(spec);
        if (stopper.joinable())
            stopper.join();
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(r->timed_out) << c.what;
        EXPECT_EQ(r->exit_code, -1) << c.what;
        EXPECT_EQ(r->stdout, "") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
        if (c.stop_before_start)
            continue;
        const auto pids = pids_in(pid_file, 1);
        ASSERT_EQ(pids.size(), 1u) << c.what;
        EXPECT_TRUE(gone(pids[0])) << c.what;
        kill_left(pids);
    }
}

namespace {

// Runs `spec` (a script_run that writes two pids) while `to_watcher` acts on
// its watcher once the script has written them: the wait ends soon, the
// child counted as ended by a signal, and neither pid outlives it.
void expect_run_ends_soon(ChildSpec spec, const fs::path& pid_file, const std::function<void(pid_t)>& to_watcher,
                          const char* first, const char* second) {
    std::atomic<int> running{0};
    spec.running_pid = &running;
    std::thread actor([&] {
        if (pid_t watcher = published(running, pid_file); watcher > 0)
            to_watcher(watcher);
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = spawn_capture_no_inherit(spec);
    actor.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const auto pids = pids_in(pid_file, 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(gone(pids[0])) << first;
    EXPECT_TRUE(gone(pids[1])) << second;
    kill_left(pids);
}

}  // namespace

// A stop whose watcher does not answer (stopped): the wait ends the child's
// group itself once the grace is past, and what carries the run's mark; it
// returns soon, nothing of the run left, however long the time limit.
TEST(Spawn, DieWithParentStopEndsTheRunWhenItsWatcherDoesNotAnswer) {
    testsupport::TempHome home;
    const fs::path pid_file = home.root() / "pids";
    auto spec = script_run("trap '' TERM; (trap '' TERM; exec sleep 60) & a=$!; setsid sleep 60 & echo $a $! PIDS; "
                           "sleep 60",
                           pid_file);
    spec.stop_grace = std::chrono::milliseconds(500);
    std::atomic<bool> stop{false};
    spec.stop_requested = &stop;
    expect_run_ends_soon(
        spec, pid_file,
        [&](pid_t watcher) {
            ::kill(watcher, SIGSTOP);
            stop = true;
            ::kill(-watcher, SIGTERM);
        },
        "the child deaf to SIGTERM outlived the stop", "the child in a session of its own outlived the stop");
}

// Killed outright, the group's watcher takes the child along (its
// parent-death signal), but not the child's own child, which holds the
// output open: the wait ends soon all the same, and that child with it.
TEST(Spawn, DieWithParentWaitEndsSoonWhenTheWatcherIsKilled) {
    testsupport::TempHome home;
    const fs::path pid_file = home.root() / "pids";
    // One deaf to SIGTERM in the group, one in a session of its own that only
    // the watcher, now killed, would have ended.
    auto spec = script_run("(trap '' TERM; exec sleep 60) & a=$!; setsid sleep 60 & echo $a $! PIDS; exec sleep 60",
                           pid_file);
    expect_run_ends_soon(
        spec, pid_file, [](pid_t watcher) { ::kill(watcher, SIGKILL); },
        "the child in the group outlived its watcher", "the child in a session of its own outlived its watcher");
}

// The plain form: program, arguments and an environment list, where an empty
// list lets the child inherit ours and a non-empty one is its whole
// environment; a failure comes back as its text.
TEST(Spawn, PlainFormCapturesBothStreamsAndTakesTheEnvironmentList) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    const fs::path probe_exe = fixture_path("spawn_probe");
    using common::core::spawn::CapturedOutput;

    std::expected<CapturedOutput, std::string> big = spawn_capture_no_inherit(probe_exe, {"flood", "2000"}, {});
    ASSERT_TRUE(big.has_value()) << big.error();
    EXPECT_EQ(big->exit_code, 0);
    EXPECT_TRUE(big->stdout == numbered("out", 2000)) << "past 4096 bytes, complete and in order";
    EXPECT_TRUE(big->stderr == numbered("err", 2000));

    auto quiet = spawn_capture_no_inherit(probe_exe, {"exit", "7"}, {});
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->exit_code, 7);
    EXPECT_TRUE(quiet->stdout.empty() && quiet->stderr.empty());

    auto inherited = spawn_capture_no_inherit(probe_exe, {"env"}, {});
    ASSERT_TRUE(inherited.has_value());
    const auto vars = split_nul(inherited->stdout);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ZOR_SPAWN_MARK=inherited"), vars.end());
    auto given = spawn_capture_no_inherit(probe_exe, {"env"}, EnvList{{"ONLY", "this"}});
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(split_nul(given->stdout), std::vector<std::string>{"ONLY=this"});

    const std::vector<std::string> args = {"x y", "say \"hi\"", "ends\\"};
    std::vector<std::string> argv{"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto echoed = spawn_capture_no_inherit(probe_exe, argv, {});
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(split_nul(echoed->stdout), args);

    const int before = open_fd_count();
    auto missing = spawn_capture_no_inherit(home.root() / "no-such-program", {}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), common::core::spawn::ERR_START);
    EXPECT_EQ(open_fd_count(), before);
}

// A child that never ends does not hold the caller of the plain form for ever.
TEST(Spawn, PlainFormWaitsNoLongerThanTheRunLimit) {
    testsupport::TempHome home;
    home.env().set("ZOR_CLI_RUN_TIMEOUT_S", "1");
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn_capture_no_inherit("sleep", {"300"}, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Spawn, DetachedPlainFormTakesTheWholeEnvironmentAndReportsFailureAsText) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    const fs::path probe_exe = fixture_path("spawn_probe");
    auto wait_for = [](const fs::path& report) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(report) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return testsupport::read_file(report);
    };

    const fs::path own = home.root() / "own.txt";
    auto pid = common::core::spawn::spawn_detached_no_inherit(probe_exe, {"detached", own.string()}, {});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1) << "not our child";
    auto facts = wait_for(own);
    ASSERT_TRUE(facts.has_value());
    EXPECT_NE(facts->find("mark inherited\n"), std::string::npos) << *facts;
    EXPECT_NE(facts->find("own-session"), std::string::npos) << *facts;

    // A caller that adds one variable passes ours plus that one.
    const fs::path given = home.root() / "given.txt";
    auto env = common::core::spawn::with_env(common::core::spawn::current_environment(), "ZOR_SPAWN_MARK", "explicit");
    ASSERT_TRUE(common::core::spawn::spawn_detached_no_inherit(probe_exe, {"detached", given.string()}, env));
    facts = wait_for(given);
    ASSERT_TRUE(facts.has_value());
    EXPECT_NE(facts->find("mark explicit\n"), std::string::npos) << *facts;

    auto missing = common::core::spawn::spawn_detached_no_inherit(home.root() / "no-such-program", {}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), common::core::spawn::ERR_START);
}
