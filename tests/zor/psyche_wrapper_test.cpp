// The built zor against the stand-in coding-agent CLI: `live start`, a
// message to the Psyche and its REPLY, `live stop`, `live fork`, and the
// hidden `_psyche-wrapper` itself.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/leftovers.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session.hpp"
#include "live/start.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/process.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeCall;
using testsupport::FakeClaude;
using testsupport::FakeResponse;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;
using wrapper_test::eventually;
using wrapper_test::processes_with_arg;
using wrapper_test::call_with;
using wrapper_test::spooled;
using wrapper_test::StopOnExit;


TEST(LiveStartStop, AMessageToThePsycheComesBackAsItsReplyAndStopLeavesNothingRunning) {
    TempHome h;
    h.env().set("ZOR_SESSION_ID", "self-session-of-the-caller");
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "ping", .out = "thinking\n[REPLY]\npong\n[/REPLY]\n[NOTIFY]\nbob pinged\n[/NOTIFY]\n"}});
    StopOnExit stop_guard{"e2e"};
    // Left by an earlier wrapper, and a variable inherited by mistake: the
    // start is cold all the same, and its boot row names the new session.
    const std::string stale = "11111111-2222-3333-4444-555555555555";
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("e2e-psyche", {stale, 1, 0}));
    h.env().set("ZOZ_WRAPPER_HANDOFF", "1");

    auto started = run_zor({"live", "start", "e2e", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(started.out.starts_with("STARTED:e2e psyche=e2e-psyche pid=")) << started.out;
    EXPECT_NE(started.out.find(" gen=1 period=600 session=e2e-psyche-1-"), std::string::npos) << started.out;
    const auto pid = live::wrapper::launch::running_wrapper("e2e");
    ASSERT_TRUE(pid) << read_file(live::wrapper::wrapper::wrapper_log_path("e2e")).value_or("no log");
    EXPECT_NE(started.out.find("pid=" + std::to_string(*pid) + " "), std::string::npos);

    // The boot row names the session the wrapper created under our id.
    auto state = live::wrapper::wrapper_state::read_wrapper_state("e2e-psyche");
    ASSERT_TRUE(state);
    EXPECT_TRUE(live::wrapper::classify::is_uuid_shape(state->session_uuid));
    EXPECT_NE(state->session_uuid, stale);
    auto rows = wrapper_test::session_rows("e2e");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trigger, "boot");
    EXPECT_EQ(rows[0].session_uuid, state->session_uuid);
    EXPECT_TRUE(fs::exists(common::core::kivery::info_file("e2e")));

    wrapper_test::make_perch("bob");  // a reply goes only to a perch
    auto sent = run_zor({"send", "e2e-psyche", "bob"}, {.stdin_text = "ping"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([] { return !spooled("bob").empty(); }))
        << read_file(live::wrapper::wrapper::wrapper_log_path("e2e")).value_or("no log");
    auto bob = run_zor({"poll", "bob", "--once"});
    EXPECT_EQ(bob.out, "<EVENT type=\"msg\" from=\"e2e-psyche\">pong</EVENT>\n");
    EXPECT_TRUE(eventually([] { return !spooled("e2e").empty(); }));
    EXPECT_EQ(spooled("e2e"), std::vector<std::string>{"bob pinged"});

    auto init = call_with(fake, "--session-id");
    auto resume = call_with(fake, "--resume");
    ASSERT_TRUE(init && resume);
    EXPECT_EQ(init->arg_after("--session-id"), state->session_uuid);
    EXPECT_EQ(resume->arg_after("--resume"), state->session_uuid);
    for (const auto* c : {&*init, &*resume}) {
        EXPECT_EQ(fs::path(c->cwd), fs::canonical(common::core::kivery::psyche_dir()));
        EXPECT_FALSE(c->env_var("ZOR_SESSION_ID"));
        // Marked as a run of the Psyche's perch, by the run and not by its starter.
        EXPECT_EQ(c->env_var("ZOR_RUN_OWNER"), common::core::leftovers::run_owner("e2e-psyche"));
        EXPECT_TRUE(c->env_var("ZOR_RUN_TAG").value_or("").starts_with(std::to_string(*pid) + "-"));
        EXPECT_EQ(c->arg_after("--permission-mode"), "acceptEdits");
        EXPECT_FALSE(c->has_arg("--dangerously-skip-permissions"));
    }
    EXPECT_NE(init->input.value_or("").find("[REPLY]"), std::string::npos) << "psyche.md on standard input";
    EXPECT_TRUE(resume->input.value_or("").starts_with("[Current time: "));
    EXPECT_NE(resume->input.value_or("").find("from=\"bob\">ping</EVENT>"), std::string::npos);

    auto stopped = run_zor({"live", "stop", "e2e"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "STOPPED:e2e wrapper pid=" + std::to_string(*pid) + "\n");
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("e2e-psyche")));
    EXPECT_FALSE(fs::exists(*live::start::psyche_wrapper_pid_file("e2e")));
    EXPECT_TRUE(eventually([] {
        return processes_with_arg("_psyche-wrapper", "e2e").empty() && processes_with_arg("poll", "e2e-psyche").empty();
    }, 10s)) << "a wrapper or its inner poll outlived live stop";
    EXPECT_EQ(run_zor({"live", "stop", "e2e"}).out, "STOPPED:e2e (no wrapper running)\n");
}

// An identifier may begin with '-': the wrapper and its inner poll, both
// started with the id in their arguments, still take it as an id.
TEST(LiveStartStop, ASelfIdStartingWithADashRunsItsWrapperAndItsInnerPoll) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "ping", .out = "[REPLY]\npong\n[/REPLY]\n"}});
    const std::string self = "-h";
    StopOnExit stop_guard{self};

    auto started = run_zor({"live", "start", "--period", "600", "--", self});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(started.out.starts_with("STARTED:-h psyche=-h-psyche pid=")) << started.out;
    const auto pid = live::wrapper::launch::running_wrapper(self);
    ASSERT_TRUE(pid) << read_file(live::wrapper::wrapper::wrapper_log_path(self)).value_or("no log");

    wrapper_test::make_perch("bob");
    ASSERT_EQ(run_zor({"send", "--", "-h-psyche", "bob"}, {.stdin_text = "ping"}).exit_code, 0);
    ASSERT_TRUE(eventually([] { return !spooled("bob").empty(); }))
        << read_file(live::wrapper::wrapper::wrapper_log_path(self)).value_or("no log");
    EXPECT_EQ(run_zor({"poll", "bob", "--once"}).out, "<EVENT type=\"msg\" from=\"-h-psyche\">pong</EVENT>\n");

    EXPECT_EQ(run_zor({"live", "stop", "--", self}).out, "STOPPED:-h wrapper pid=" + std::to_string(*pid) + "\n");
    EXPECT_TRUE(eventually([&] { return processes_with_arg("_psyche-wrapper", self).empty(); }, 10s));
}

namespace {

// Starts the wrapper of `self` and sends its Psyche a message whose CLI run
// takes two minutes; the session of that run once it is under way.
std::optional<std::string> start_with_slow_run(FakeClaude& fake, const std::string& self) {
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_args = {"--resume"}, .out = "too late", .delay_ms = 120000}});
    if (run_zor({"live", "start", self}).exit_code != 0)
        return std::nullopt;
    const auto state = live::wrapper::wrapper_state::read_wrapper_state(self + "-psyche");
    if (!state)
        return std::nullopt;
    run_zor({"send", self + "-psyche", "bob"}, {.stdin_text = "take your time"});
    if (!eventually([&] { return call_with(fake, "--resume").has_value(); }) ||
        processes_with_arg("-p", state->session_uuid).empty())
        return std::nullopt;
    return state->session_uuid;
}

}  // namespace

TEST(LiveStartStop, StopAlsoEndsACliRunInProgress) {
    TempHome h;
    FakeClaude fake(h.root());
    StopOnExit stop_guard{"slowrun"};
    const auto run = start_with_slow_run(fake, "slowrun");
    ASSERT_TRUE(run);
    const std::string session = *run;

    EXPECT_TRUE(run_zor({"live", "stop", "slowrun"}).out.starts_with("STOPPED:slowrun wrapper pid="));
    EXPECT_TRUE(eventually([&] { return processes_with_arg("-p", session).empty(); }, 10s))
        << "the CLI run outlived its wrapper";
    EXPECT_TRUE(spooled("bob").empty());
}

TEST(LiveStartStop, RefusesBadInputAndASecondWrapper) {
    TempHome h;
    FakeClaude fake(h.root());
    StopOnExit stop_guard{"twice"};
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {{"live", "start", "a/b"}, 1, "INVALID_ID:a/b\n"},
        {{"live", "start", std::string(60, 'x')}, 1, "INVALID_ID:" + std::string(60, 'x') + "\n"},
        {{"live", "start", "twice", "--period", "0"}, 1, "INVALID_PERIOD:0 (at least 1 second)\n"},
        {{"live", "stop", "../x"}, 1, "INVALID_ID:../x\n"},
        // An echoed identifier never breaks the refusal's one line.
        {{"live", "stop", "a\nb\x1b[31m"}, 1, "INVALID_ID:a\\x0ab\\x1b[31m\n"},
        {{"live", "stop"}, 2, "error: live stop needs ID or --all\n"},
    };
    for (const auto& c : cases) {
        auto r = run_zor(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2 % c.args.size()];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("twice-psyche")));

    ASSERT_EQ(run_zor({"live", "start", "twice"}).exit_code, 0);
    auto again = run_zor({"live", "start", "twice"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(again.err.starts_with("ALREADY_RUNNING:twice wrapper pid=")) << again.err;
    auto all = run_zor({"live", "stop", "--all"});
    EXPECT_TRUE(all.out.starts_with("STOPPED:twice wrapper pid=")) << all.out;
}

// A Self whose record names a coding-agent session that has exited (a
// session resumed before its perch followed it): nothing starts, and one line
// says why, where a wrapper would quit as an orphan seconds later.
TEST(LiveStartStop, RefusesASelfWhoseRecordedSessionIsGone) {
    TempHome h;
    FakeClaude fake(h.root());
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    fs::create_directories(common::core::kivery::perch_dir("gone"));
    write_file(common::core::kivery::info_file("gone"),
               common::core::records::to_json(common::core::records::InfoJson::make(
                   "gone", "listen", static_cast<std::uint32_t>(ended), "", common::core::records::PerchState::Live,
                   static_cast<std::uint32_t>(ended), std::nullopt)));
    write_file(common::core::kivery::ready_file("gone"), "");
    auto r = run_zor({"live", "start", "gone"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("SELF_GONE:gone (the coding-agent session its perch names, pid " +
                                  std::to_string(ended) + ", is no longer running"))
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("gone-psyche")));
    EXPECT_FALSE(fs::exists(*live::start::psyche_wrapper_pid_file("gone")));
}

// A start that can't write what its wrapper needs (a full disk, as a
// file-size limit below every record makes it; a directory where the pid file
// goes) says so in one line and takes back what it made: no wrapper runs, no
// ready marker or record of its making stays, a Self perch it found stays as
// it was, and the next start with room again starts.
TEST(LiveStartStop, AStartThatCannotWriteItsRecordsStartsNothingAndTheNextOneStarts) {
    if (::system("prlimit --fsize=64 -- true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prlimit is not available";
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"frank"};
    namespace kivery = common::core::kivery;
    const fs::path pid_file = *live::start::psyche_wrapper_pid_file("frank");
    auto nothing_runs = [&] {
        EXPECT_TRUE(processes_with_arg("_psyche-wrapper", "frank").empty()) << "a wrapper outlived its failed start";
        EXPECT_FALSE(fs::exists(kivery::ready_file("frank-psyche")));
        EXPECT_FALSE(fs::exists(kivery::info_file("frank-psyche")));
        EXPECT_FALSE(fs::is_regular_file(pid_file));
    };

    auto full = testsupport::run_process(
        {"prlimit", "--fsize=64", "--", testsupport::zor_binary(), "live", "start", "frank", "--period", "600"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "START_FAILED:frank (could not write " + kivery::info_file("frank").string() +
                            ": File too large; nothing started)\n");
    nothing_runs();
    EXPECT_FALSE(fs::exists(kivery::ready_file("frank")));
    EXPECT_FALSE(fs::exists(kivery::info_file("frank")));

    // Self's perch as its session's setup left it, and the pid file's place taken.
    fs::create_directories(kivery::perch_dir("frank"));
    const std::string self_record = common::core::records::to_json(common::core::records::InfoJson::make(
        "frank", "listen", static_cast<std::uint32_t>(::getpid()), "", common::core::records::PerchState::Live,
        std::nullopt, std::nullopt));
    write_file(kivery::info_file("frank"), self_record);
    write_file(kivery::ready_file("frank"), "");
    fs::create_directories(pid_file / "in-the-way");
    auto blocked = run_zor({"live", "start", "frank", "--period", "600"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(blocked.err,
              "START_FAILED:frank (could not write " + pid_file.string() + ": Is a directory; its wrapper was ended)\n");
    nothing_runs();
    EXPECT_EQ(read_file(kivery::info_file("frank")), self_record);
    EXPECT_TRUE(fs::exists(kivery::ready_file("frank")));

    fs::remove_all(pid_file);

    // A spool the Psyche's poll could not use, found before any wrapper runs.
    const fs::path spool = kivery::perch_dir("frank-psyche") / "spool.db";
    for (const char* made : {"", "-wal", "-shm"})  // as the start before made it
        fs::remove(spool.string() + made);
    fs::create_directories(spool / "in-the-way");
    auto unusable = run_zor({"live", "start", "frank", "--period", "600"});
    EXPECT_EQ(unusable.exit_code, 1);
    EXPECT_EQ(unusable.out, "");
    EXPECT_TRUE(unusable.err.starts_with("START_FAILED:frank (the spool of frank-psyche can't be used: "))
        << unusable.err;
    EXPECT_TRUE(unusable.err.ends_with("; nothing started)\n")) << unusable.err;
    nothing_runs();
    fs::remove_all(spool);

    // A wrapper that ends at once (every poll of its refuses the registry, a
    // link) while the start waits for its session (its state file can't be
    // written): no STARTED for it.
    const fs::path registry = kivery::kivery_dir() / ".registry";
    const fs::path state = kivery::perch_dir("frank-psyche") / "wrapper-state.json";
    fs::remove(registry);
    fs::create_symlink(h.root() / "elsewhere", registry);
    fs::remove(state);  // the ended wrapper's above, when it got that far
    fs::create_directories(state / "in-the-way");
    auto ended = run_zor({"live", "start", "frank", "--period", "600"});
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_NE(ended.err.find("START_FAILED:frank (its wrapper pid "), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find(" ended at once; its log is "), std::string::npos) << ended.err;
    EXPECT_TRUE(processes_with_arg("_psyche-wrapper", "frank").empty());
    EXPECT_FALSE(fs::exists(kivery::ready_file("frank-psyche")));
    EXPECT_FALSE(fs::is_regular_file(pid_file));
    fs::remove(registry);
    fs::remove_all(state);

    auto started = run_zor({"live", "start", "frank", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(started.out.starts_with("STARTED:frank psyche=frank-psyche pid=")) << started.out;
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("frank"));
}

// The pid file may name a process that only looks like our wrapper: any
// process, a shell whose command line reads `_psyche-wrapper v ...`, or a
// wrapper that started after the file was written (the pid was reused).
// None of them is signalled.
TEST(LiveStartStop, StopSignalsOnlyAWrapperOfThatSelf) {
    TempHome h;
    // The last command keeps the shell from becoming `sleep` by exec.
    write_file(h.work() / "_psyche-wrapper", "sleep 60\ntrue\n");
    auto start = [&](std::vector<const char*> argv) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);  // the shell's own sleep goes with it
            argv.push_back(nullptr);
            ::execvp(argv[0], const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        return pid;
    };
    for (pid_t look_alike : {start({"sleep", "60"}), start({"sh", "_psyche-wrapper", "v", "600", "1", "v-psyche-1"})}) {
        ASSERT_GT(look_alike, 0);
        ASSERT_TRUE(eventually([&] {
            auto argv = platform::process::read_cmdline(static_cast<std::uint32_t>(look_alike));
            return argv && argv->size() > 1 && ((*argv)[0] == "sleep" || (*argv)[1] == "_psyche-wrapper");
        }, 10s));
        write_file(*live::start::psyche_wrapper_pid_file("v"), std::to_string(look_alike));
        auto r = run_zor({"live", "stop", "v"});
        EXPECT_EQ(r.out, "STOPPED:v (no wrapper running)\n");
        EXPECT_EQ(::waitpid(look_alike, nullptr, WNOHANG), 0) << "a process that is no wrapper of v was signalled";
        EXPECT_FALSE(fs::exists(*live::start::psyche_wrapper_pid_file("v"))) << "a stale pid file goes";
        ::kill(-look_alike, SIGKILL);
        ::waitpid(look_alike, nullptr, 0);
    }

    FakeClaude fake(h.root());
    StopOnExit stop_guard{"v"};
    ASSERT_EQ(run_zor({"live", "start", "v"}).exit_code, 0);
    const auto pid = live::wrapper::launch::running_wrapper("v");
    ASSERT_TRUE(pid);
    const fs::path pid_file = *live::start::psyche_wrapper_pid_file("v");
    const auto written = fs::last_write_time(pid_file);
    fs::last_write_time(pid_file, written - std::chrono::hours(1));
    EXPECT_FALSE(live::wrapper::launch::running_wrapper("v")) << "a wrapper younger than its pid file";
    fs::last_write_time(pid_file, written + std::chrono::hours(1));
    EXPECT_FALSE(live::wrapper::launch::running_wrapper("v")) << "a pid file dated ahead of now proves nothing";
    fs::last_write_time(pid_file, written);
    EXPECT_EQ(live::wrapper::launch::running_wrapper("v"), pid);
}

// A pid file in one home tree may name the wrapper of a Self of the same
// name in another home: that wrapper is the other home's to stop, whenever
// the pid file says it was written.
TEST(LiveStartStop, StopEndsNoWrapperOfAnotherHomeTree) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    const fs::path other_home = h.root() / "other-home";
    auto in_other_home = [&](const std::function<void()>& act) {
        testsupport::EnvGuard env;
        env.set("VER_EZUD", other_home.string());
        act();
    };
    StopOnExit stop_theirs{"wb", other_home};
    std::optional<std::uint32_t> theirs;
    in_other_home([&] {
        ASSERT_EQ(run_zor({"live", "start", "wb", "--period", "600"}).exit_code, 0);
        theirs = live::wrapper::launch::running_wrapper("wb");
    });
    ASSERT_TRUE(theirs);

    const fs::path pid_file = *live::start::psyche_wrapper_pid_file("wb");
    for (const auto ahead : {std::chrono::hours(0), std::chrono::hours(1), std::chrono::hours(24 * 365 * 10)}) {
        SCOPED_TRACE(std::to_string(ahead.count()) + " h ahead");
        write_file(pid_file, std::to_string(*theirs));
        fs::last_write_time(pid_file, fs::file_time_type::clock::now() + ahead);
        EXPECT_FALSE(live::wrapper::launch::running_wrapper("wb"));
        auto r = run_zor({"live", "stop", "wb"});
        EXPECT_EQ(r.out, "STOPPED:wb (no wrapper running)\n") << r.err;
        in_other_home([&] { EXPECT_EQ(live::wrapper::launch::running_wrapper("wb"), theirs) << "stopped from another home"; });
    }
    in_other_home([&] {
        EXPECT_EQ(run_zor({"live", "stop", "wb"}).out, "STOPPED:wb wrapper pid=" + std::to_string(*theirs) + "\n");
    });
}

// Starts of one Self released together: one wins, the others are told it runs.
TEST(LiveStartStop, ConcurrentStartsOfOneSelfStartOneWrapper) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"racer"};
    constexpr int STARTS = 6;
    std::vector<testsupport::RunResult> results(STARTS);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < STARTS; ++i)
            threads.emplace_back([&, i] { results[i] = run_zor({"live", "start", "racer"}); });
        for (auto& t : threads)
            t.join();
    }
    int started = 0;
    for (const auto& r : results) {
        if (r.exit_code == 0) {
            ++started;
            EXPECT_TRUE(r.out.starts_with("STARTED:racer ")) << r.out;
        } else {
            EXPECT_TRUE(r.err.starts_with("ALREADY_RUNNING:racer wrapper pid=")) << r.err;
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(eventually([] { return processes_with_arg("_psyche-wrapper", "racer").size() == 1; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(processes_with_arg("_psyche-wrapper", "racer").size(), 1u);
    int fresh = 0;
    for (const auto& c : fake.calls())
        fresh += c.has_arg("--session-id") ? 1 : 0;
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(live::wrapper::launch::ids_with_wrapper(), std::vector<std::string>{"racer"});
}

// A wrapper killed outright (SIGKILL: it can pass nothing on) leaves no CLI
// run behind, and a stop afterwards finds nothing of it running.
TEST(LiveStartStop, KilledWrapperTakesItsCliRunWithIt) {
    TempHome h;
    FakeClaude fake(h.root());
    StopOnExit stop_guard{"killed"};
    const auto run = start_with_slow_run(fake, "killed");
    ASSERT_TRUE(run);
    const std::string session = *run;
    const auto wrapper = live::wrapper::launch::running_wrapper("killed");
    ASSERT_TRUE(wrapper);

    ::kill(static_cast<pid_t>(*wrapper), SIGKILL);
    run_zor({"live", "stop", "killed"});
    EXPECT_TRUE(eventually([&] { return processes_with_arg("-p", session).empty(); }, 10s))
        << "the CLI run outlived its killed wrapper";
}

TEST(LiveFork, StartsTheNewAgentAndASecondForkCollides) {
    TempHome h;
    FakeClaude fake(h.root());
    StopOnExit stop_guard{"forkdst"};
    fs::create_directories(common::core::kivery::agent_worktree_path("src"));
    write_file(common::core::kivery::agent_worktree_path("src") / "live_context.md", "ctx body\n");

    auto first = run_zor({"live", "fork", "src", "forkdst", "--period", "120"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("FORKED:src -> forkdst\nSTARTED:forkdst psyche=forkdst-psyche pid=")) << first.out;
    EXPECT_NE(first.out.find(" period=120 "), std::string::npos);
    EXPECT_EQ(read_file(common::core::kivery::agent_worktree_path("forkdst") / "live_context.md"), "ctx body\n");
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("forkdst"));

    auto second = run_zor({"live", "fork", "src", "forkdst"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(second.err.starts_with("COLLISION:forkdst")) << second.err;
    EXPECT_TRUE(run_zor({"live", "stop", "forkdst"}).out.starts_with("STOPPED:forkdst wrapper pid="));
}

TEST(PsycheWrapperCommand, ResumesAStateFileOnlyWhenStartedByAHandOff) {
    const std::string old_uuid = "11111111-2222-3333-4444-555555555555";
    for (const char* handoff : {"", "0", "1"}) {
        SCOPED_TRACE(handoff);
        TempHome h;
        FakeClaude fake(h.root());
        if (*handoff)
            h.env().set("ZOZ_WRAPPER_HANDOFF", handoff);
        ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state(
            "w-psyche", {old_uuid, 4, common::core::time::now_epoch_secs()}));
        // Self is there; the Psyche has no ready marker: the wrapper starts,
        // finds its perch down and ends.
        wrapper_test::make_ready("w");
        write_file(common::core::kivery::info_file("w"),
                   common::core::records::to_json(common::core::records::InfoJson::make(
                       "w", "listen", static_cast<std::uint32_t>(::getpid()), "", common::core::records::PerchState::Live,
                       static_cast<std::uint32_t>(::getpid()), std::nullopt)));
        auto r = run_zor({"_psyche-wrapper", "w", "600", "4", "w-psyche-4-00-00"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const bool successor = std::string(handoff) == "1";
        EXPECT_EQ(call_with(fake, "--session-id").has_value(), !successor);
        const std::string log = read_file(live::wrapper::wrapper::wrapper_log_path("w")).value_or("");
        EXPECT_NE(log.find(std::string("handoff_hydrated=") + (successor ? "true" : "false")), std::string::npos)
            << log;
        EXPECT_NE(log.find("ready file gone before poll, exiting"), std::string::npos);
        auto state = live::wrapper::wrapper_state::read_wrapper_state("w-psyche");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->session_uuid == old_uuid, successor);
    }
}

TEST(PsycheWrapperCommand, RefusesAnInvalidIdOrZeroPeriod) {
    TempHome h;
    EXPECT_EQ(run_zor({"_psyche-wrapper", "a.b", "600", "1", "n"}).err, "INVALID_ID:a.b\n");
    auto zero = run_zor({"_psyche-wrapper", "a", "0", "1", "n"});
    EXPECT_EQ(zero.exit_code, 2);
    EXPECT_EQ(zero.err, "error: PERIOD must be at least 1 second\n");
    EXPECT_FALSE(fs::exists(live::wrapper::wrapper::wrapper_log_path("a")));
}
