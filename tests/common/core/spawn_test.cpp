#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/spawn.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using common::core::spawn::spawn_capture_no_inherit;
using common::core::spawn::spawn_detached_no_inherit;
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

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(Spawn, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    testsupport::TempHome home;
    // 200k lines of 13 bytes: about 2.6 MB on each stream, far past any pipe buffer.
    auto r = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"flood", "200000"}, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->stdout == numbered("out", 200000));
    EXPECT_TRUE(r->stderr == numbered("err", 200000));
}

TEST(Spawn, ReportsExitCodesAndSignalsAsMinusOne) {
    testsupport::TempHome home;
    auto quiet = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"exit", "7"}, {});
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->exit_code, 7);
    EXPECT_TRUE(quiet->stdout.empty());
    EXPECT_TRUE(quiet->stderr.empty());

    auto killed = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"kill"}, {});
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->exit_code, -1);
}

TEST(Spawn, ArgumentsArriveUnchangedWithoutAShell) {
    testsupport::TempHome home;
    const std::vector<std::string> args = {"x y", "say \"hi\"", "ends\\", "", "$(touch pwned)", "a\nb", "*"};
    std::vector<std::string> argv{"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = spawn_capture_no_inherit(fixture_path("spawn_probe"), argv, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(split_nul(r->stdout), args);
    EXPECT_FALSE(fs::exists(home.work() / "pwned"));
}

TEST(Spawn, EmptyEnvironmentInheritsExplicitOneReplaces) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    auto inherited = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"env"}, {});
    ASSERT_TRUE(inherited.has_value());
    auto vars = split_nul(inherited->stdout);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ZOR_SPAWN_MARK=inherited"), vars.end());

    auto given = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"env"}, {{"ONLY", "this"}, {"AND", "that=too"}});
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(split_nul(given->stdout), (std::vector<std::string>{"ONLY=this", "AND=that=too"}));
}

TEST(Spawn, ChildGetsOnlyItsPipesNullStdinAndOwnSession) {
    testsupport::TempHome home;
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto r = spawn_capture_no_inherit(fixture_path("spawn_probe"), {"fds"}, {});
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
    auto r = spawn_capture_no_inherit(home.root() / "no-such-program", {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), common::core::spawn::ERR_START);
    EXPECT_EQ(open_fd_count(), before);
}

TEST(Spawn, DetachedChildHasNullStreamsOwnSessionAndIsNotOurs) {
    testsupport::TempHome home;
    home.env().set("ZOR_SPAWN_MARK", "inherited");
    auto report = home.root() / "detached.txt";
    auto pid = spawn_detached_no_inherit(fixture_path("spawn_probe"), {"detached", report.string()},
                                         {{"ZOR_SPAWN_MARK", "explicit"}});
    ASSERT_TRUE(pid.has_value()) << pid.error();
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
    auto r = spawn_detached_no_inherit(home.root() / "no-such-program", {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), common::core::spawn::ERR_START);
}

TEST(Spawn, WithEnvReplacesInPlaceOrAppends) {
    common::core::spawn::EnvList env{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(common::core::spawn::with_env(env, "A", "9"), (common::core::spawn::EnvList{{"A", "9"}, {"B", "2"}}));
    EXPECT_EQ(common::core::spawn::with_env(env, "C", "3"), (common::core::spawn::EnvList{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Spawn, KeepsOutputUpToTheCapAndCountsTheRest) {
    testsupport::TempHome home;
    platform::spawn::ChildSpec spec;
    spec.program = fixture_path("spawn_probe").string();
    spec.args = {"flood", "200000"};
    spec.output_cap = 1000;
    auto r = common::core::spawn::capture(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Still drained to the end: the child was never left blocked on a full pipe.
    EXPECT_EQ(r->exit_code, 0);
    const std::string whole_out = numbered("out", 200000);
    EXPECT_EQ(r->stdout, whole_out.substr(0, 1000));
    EXPECT_EQ(r->stdout_dropped, whole_out.size() - 1000);
    EXPECT_EQ(r->stderr.size(), 1000u);
    EXPECT_EQ(r->stderr_dropped, numbered("err", 200000).size() - 1000);
    EXPECT_FALSE(r->timed_out);

    EXPECT_EQ(platform::spawn::ChildSpec{}.output_cap, 16u * 1024 * 1024) << "every caller gets the cap";
}

// The group kill itself is the git runner's watchdog (GitRunner tests); here
// the limit travels in the spec and the result says it struck.
TEST(Spawn, TimeLimitInTheSpecEndsTheRun) {
    testsupport::TempHome home;
    platform::spawn::ChildSpec spec;
    spec.program = "sleep";
    spec.args = {"300"};
    spec.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto r = common::core::spawn::capture(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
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
