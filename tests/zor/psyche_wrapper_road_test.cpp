// The built zor against the stand-in CLI: what the wrapper took reaches the
// CLI once across a killed wrapper, a queued message is not taken for a
// signoff for what it quotes, drops are taken in the README's order of steps,
// a signoff drop whose final run failed does not end the next wrapper, and a
// signoff made while a run is busy gets its final run once that run ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/wrapper.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using testsupport::gone;
using namespace std::chrono_literals;
using testsupport::FakeClaude;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;
using wrapper_test::eventually;
using wrapper_test::occurrences;
using wrapper_test::processes_with_arg;
using wrapper_test::StopOnExit;
using wrapper_test::wrapper_log;

namespace {

std::size_t runs_given(const FakeClaude& fake, const std::string& text) {
    std::size_t n = 0;
    for (const auto& c : wrapper_test::calls_with_input(fake, text))
        n += c.has_arg("--resume");
    return n;
}

}  // namespace

TEST(PsycheRoad, AMessageTakenByAWrapperKilledBeforeItsRunReachesTheCliOnceAfterAStart) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"road"};
    ASSERT_EQ(run_zor({"live", "start", "road", "--period", "600"}).exit_code, 0);
    const auto pid = live::wrapper::launch::running_wrapper("road");
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([] { return !processes_with_arg("poll", "road-psyche").empty(); })) << wrapper_log("road");

    // Stopped, the wrapper cannot read what its poll takes and prints.
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
    auto sent = run_zor({"send", "road-psyche", "bob"}, {.stdin_text = "exactly once please"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([] { return processes_with_arg("poll", "road-psyche").empty(); }))
        << "the poll took the message and ended";
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return processes_with_arg("_psyche-wrapper", "road").empty(); }));
    EXPECT_EQ(runs_given(fake, "exactly once please"), 0u);

    auto again = run_zor({"live", "start", "road", "--period", "600"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    ASSERT_TRUE(eventually([&] { return runs_given(fake, "exactly once please") >= 1; })) << wrapper_log("road");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(runs_given(fake, "exactly once please"), 1u) << wrapper_log("road");
    EXPECT_NE(wrapper_log("road").find("[IN-FLIGHT] put back a message of "), std::string::npos);
    EXPECT_TRUE(run_zor({"live", "stop", "road"}).out.starts_with("STOPPED:road wrapper pid="));
}

TEST(PsycheRoad, AQueuedMessageThatQuotesAnInitSignoffReachesTheCliAfterAStart) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"quoter"};
    ASSERT_EQ(run_zor({"live", "start", "quoter", "--period", "600"}).exit_code, 0);
    ASSERT_TRUE(run_zor({"live", "stop", "quoter"}).out.starts_with("STOPPED:quoter wrapper pid="));

    // Sent while the wrapper is down.
    const std::string quote = "the log showed <EVENT type=\"init_signoff\" timestamp=\"x\"> yesterday, why?";
    auto sent = run_zor({"send", "quoter-psyche", "bob"}, {.stdin_text = quote});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("QUEUED:")) << sent.err;

    ASSERT_EQ(run_zor({"live", "start", "quoter", "--period", "600"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return runs_given(fake, "yesterday, why?") == 1; })) << wrapper_log("quoter");
    EXPECT_EQ(wrapper_log("quoter").find("discarded"), std::string::npos) << wrapper_log("quoter");
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("quoter"));
    EXPECT_TRUE(run_zor({"live", "stop", "quoter"}).out.starts_with("STOPPED:quoter wrapper pid="));
}

// The README's order of steps: a perch of `poll --setup` (whose record has no
// cwd), `live start` in the project, then a commune drop. A drop that is not
// UTF-8 is set aside once, not announced and refused at every poll.
TEST(PsycheRoad, TheReadmeOrderTakesACommuneDropAndSetsAsideOneItCannotRead) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"dropper"};
    auto setup = run_zor({"poll", "dropper", "--setup", "--pulse-interval", "0"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    ASSERT_EQ(run_zor({"live", "start", "dropper", "--period", "600"}).exit_code, 0);
    const fs::path drop = fs::current_path() / ".claude" / "dropper-commune.md";

    write_file(drop, "\xff not UTF-8");
    ASSERT_TRUE(eventually([&] { return !fs::exists(drop); })) << wrapper_log("dropper");
    // Long enough for several polls of the wrapper.
    std::this_thread::sleep_for(3s);
    const std::string log = wrapper_log("dropper");
    EXPECT_EQ(occurrences(log, "[FILE-DROP] received"), 1u) << log;
    EXPECT_EQ(occurrences(log, "err=not valid UTF-8; set aside as " + drop.string() + ".unreadable-"), 1u) << log;

    write_file(drop, "dropper shipped the parser");
    const std::string consumed = "[FILE-DROP] consumed kind=commune path=" + drop.string() + " (deleted)";
    ASSERT_TRUE(eventually([&] { return wrapper_log("dropper").find(consumed) != std::string::npos; }))
        << wrapper_log("dropper");
    EXPECT_EQ(runs_given(fake, "dropper shipped the parser"), 1u);
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_EQ(wrapper_log("dropper").find("refused"), std::string::npos) << wrapper_log("dropper");
    EXPECT_TRUE(run_zor({"live", "stop", "dropper"}).out.starts_with("STOPPED:dropper wrapper pid="));
}

TEST(PsycheRoad, ASignoffDropWhoseFinalRunFailedDoesNotEndTheNextWrapper) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "FINAL COMMUNE:", .out = "overloaded", .exit_code = 1}});
    StopOnExit stop_guard{"fin"};
    ASSERT_EQ(run_zor({"live", "start", "fin", "--period", "600"}).exit_code, 0);
    auto info = common::core::records::read_info_json(common::core::kivery::info_file("fin"));
    ASSERT_TRUE(info && info->cwd);
    const fs::path drop = fs::path(*info->cwd) / ".claude" / "fin-signoff.md";
    write_file(drop, "my last words");

    ASSERT_TRUE(eventually([] { return processes_with_arg("_psyche-wrapper", "fin").empty(); }))
        << "the signoff drop ends the wrapper, its final run failing or not: " << wrapper_log("fin");
    EXPECT_FALSE(fs::exists(drop));

    ASSERT_EQ(run_zor({"live", "start", "fin", "--period", "600"}).exit_code, 0);
    // Long enough for several polls of the new wrapper.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("fin")) << wrapper_log("fin");
    EXPECT_EQ(wrapper_log("fin").find("INIT_SIGNOFF detected"), std::string::npos) << wrapper_log("fin");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(drop.parent_path()))
        if (e.path().filename().string().starts_with("fin-signoff.md.failed-"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), "my last words");
    // The first wrapper's log, with the move, is kept among the previous ones.
    const fs::path previous = common::core::kivery::status_dir() / "previous" /
                              live::wrapper::wrapper::wrapper_log_path("fin").filename();
    EXPECT_NE(read_file(previous).value_or("").find("(moved aside to " + kept[0].string() + ")"), std::string::npos);
    EXPECT_TRUE(run_zor({"live", "stop", "fin"}).out.starts_with("STOPPED:fin wrapper pid="));
}

TEST(PsycheRoad, ASignoffWhileARunIsBusyGetsItsFinalRunOnceThatRunEnds) {
    TempHome h;
    FakeClaude fake(h.root());
    const fs::path go = h.root() / "go";
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "do the work", .out = "[REPLY]\ndone\n[/REPLY]\n", .await_file = go.string()},
                 {.match_stdin = "FINAL COMMUNE:", .out = "saved"}});
    StopOnExit stop_guard{"busy"};
    ASSERT_EQ(run_zor({"live", "start", "busy", "--period", "600"}).exit_code, 0);
    ASSERT_EQ(run_zor({"send", "busy-psyche", "bob"}, {.stdin_text = "do the work"}).exit_code, 0);
    // The run has begun, and goes on only once the signoff is made.
    ASSERT_TRUE(eventually([&] { return runs_given(fake, "do the work") == 1; })) << wrapper_log("busy");
    auto signoff = run_zor({"live", "signoff", "busy", "yes", "-m", "my final words"});
    ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
    EXPECT_EQ(signoff.out, "SIGNED_OFF:busy has_psyche=true\n");
    write_file(go, "");

    ASSERT_TRUE(eventually([] { return processes_with_arg("_psyche-wrapper", "busy").empty(); }))
        << wrapper_log("busy");
    const std::string log = wrapper_log("busy");
    EXPECT_EQ(runs_given(fake, "FINAL COMMUNE:<br>my final words"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Final psyche invocation complete, wrapper exiting"), 1u) << log;
    EXPECT_EQ(log.find("orphan"), std::string::npos) << log;
    // The signoff was handed over; no envelope of the wrapper's own was queued.
    EXPECT_TRUE(wrapper_test::spooled("busy-psyche").empty());
}

// A tool the CLI started in its run shares the run's process group, and goes
// with a wrapper killed outright as the run does.
TEST(PsycheRoad, AToolTheRunStartedEndsWithAWrapperKilledOutright) {
    TempHome h;
    FakeClaude fake(h.root());
    const fs::path pid_file = h.root() / "tool.pid";
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "start a tool", .delay_ms = 120000, .child_pid_file = pid_file.string()}});
    StopOnExit stop_guard{"tool"};
    ASSERT_EQ(run_zor({"live", "start", "tool", "--period", "600"}).exit_code, 0);
    const auto pid = live::wrapper::launch::running_wrapper("tool");
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([] { return !processes_with_arg("poll", "tool-psyche").empty(); })) << wrapper_log("tool");
    auto sent = run_zor({"send", "tool-psyche", "bob"}, {.stdin_text = "start a tool"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    pid_t tool = 0;
    ASSERT_TRUE(eventually([&] {
        tool = static_cast<pid_t>(std::atol(read_file(pid_file).value_or("0").c_str()));
        return tool > 0;
    })) << wrapper_log("tool");
    ASSERT_FALSE(gone(tool));

    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return gone(tool); }, 10s)) << "the run's tool outlived the wrapper";
    EXPECT_TRUE(eventually([&] { return gone(static_cast<pid_t>(fake.calls().back().pid)); }, 10s));
    if (!gone(tool))
        ::kill(tool, SIGKILL);
}
