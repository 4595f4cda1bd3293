// The built zor against the stand-in CLI: a stopped wrapper leaves no trace of
// its poll, and nothing a run started outlives its wrapper, however the
// wrapper or the run's watcher ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "common/core/kivery.hpp"
#include "live/wrapper/launch.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using testsupport::gone;
using namespace std::chrono_literals;
using testsupport::FakeClaude;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using wrapper_test::eventually;
using wrapper_test::processes_with_arg;
using wrapper_test::StopOnExit;
using wrapper_test::wrapper_log;

namespace {

pid_t parent_of(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

std::vector<fs::path> poll_files(const std::string& self) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(common::core::kivery::status_dir()))
        if (e.path().filename().string().starts_with("psyche-wrapper-" + self + ".poll-"))
            out.push_back(e.path());
    return out;
}

// A wrapper of `self` whose current run has started a child in its group, one
// in a session of its own and one deaf to SIGTERM that holds the run's output
// open.
struct RunWithDescendants {
    TempHome home;
    FakeClaude fake{home.root()};
    std::string self;
    StopOnExit stop_guard;
    std::uint32_t wrapper = 0;
    pid_t run = 0, group_child = 0, setsid_child = 0, deaf_child = 0, watcher = 0;

    explicit RunWithDescendants(std::string id) : self(std::move(id)), stop_guard{self} {}
    ~RunWithDescendants() {
        for (pid_t p : {watcher, group_child, setsid_child, deaf_child})
            if (p > 0 && !gone(p))
                ::kill(p, SIGKILL);
    }

    void start() {
        const fs::path group_file = home.root() / "group.pid", setsid_file = home.root() / "setsid.pid",
                       deaf_file = home.root() / "deaf.pid";
        fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                     {.match_stdin = "start the tools",
                      .delay_ms = 120000,
                      .child_pid_file = group_file.string(),
                      .setsid_child_pid_file = setsid_file.string(),
                      .deaf_child_pid_file = deaf_file.string()},
                     {.match_stdin = "the next one", .out = testsupport::result_line("next done")}});
        auto started = run_zor({"live", "start", self, "--period", "600"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const auto pid = live::wrapper::launch::running_wrapper(self);
        ASSERT_TRUE(pid);
        wrapper = *pid;
        ASSERT_TRUE(eventually([&] { return !processes_with_arg("poll", self + "-psyche").empty(); }))
            << wrapper_log(self);
        auto sent = run_zor({"send", self + "-psyche", "bob"}, {.stdin_text = "start the tools"});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        ASSERT_TRUE(eventually([&] {
            group_child = static_cast<pid_t>(std::atol(read_file(group_file).value_or("0").c_str()));
            setsid_child = static_cast<pid_t>(std::atol(read_file(setsid_file).value_or("0").c_str()));
            deaf_child = static_cast<pid_t>(std::atol(read_file(deaf_file).value_or("0").c_str()));
            return group_child > 0 && setsid_child > 0 && deaf_child > 0;
        })) << wrapper_log(self);
        const auto calls = wrapper_test::calls_with_input(fake, "start the tools");
        ASSERT_EQ(calls.size(), 1u);
        run = static_cast<pid_t>(calls[0].pid);
        watcher = parent_of(run);
        ASSERT_GT(watcher, 1);
        ASSERT_NE(static_cast<std::uint32_t>(watcher), wrapper);
        for (pid_t p : {group_child, setsid_child, deaf_child})
            ASSERT_FALSE(gone(p));
    }

    // Nothing of the run is left: neither its watcher, nor the run, nor
    // what it started.
    void expect_nothing_left(const std::string& when, std::chrono::seconds limit) const {
        for (const auto& [p, what] : {std::pair{watcher, "its watcher"}, std::pair{run, "the run"},
                                      std::pair{group_child, "its child in its group"},
                                      std::pair{setsid_child, "its child in a session of its own"},
                                      std::pair{deaf_child, "its child deaf to SIGTERM"}})
            EXPECT_TRUE(eventually([&] { return gone(p); }, limit)) << when << ": " << what << " lives on";
    }

    void expect_descendants_end() const {
        EXPECT_TRUE(eventually([&] { return gone(group_child); }, 20s)) << "the child in its group outlived it";
        EXPECT_TRUE(eventually([&] { return gone(run); }, 20s)) << "the run outlived it";
        EXPECT_TRUE(eventually([&] { return gone(deaf_child); }, 20s)) << "the child deaf to SIGTERM outlived it";
        EXPECT_TRUE(eventually([&] { return gone(setsid_child); }, 20s)) << "the child in its own session outlived it";
    }
};

}  // namespace

TEST(PsycheStop, AStopLeavesNoRegistryRowAndNoPollFile) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    StopOnExit stop_guard{"clean"};
    ASSERT_EQ(run_zor({"live", "start", "clean", "--period", "600"}).exit_code, 0);
    const auto kivery = common::core::kivery::kivery_dir();
    ASSERT_TRUE(eventually([&] { return testsupport::registered_address("clean-psyche", kivery).has_value(); }))
        << wrapper_log("clean");
    ASSERT_FALSE(poll_files("clean").empty());

    auto stopped = run_zor({"live", "stop", "clean"});
    EXPECT_TRUE(stopped.out.starts_with("STOPPED:clean wrapper pid=")) << stopped.out << stopped.err;
    EXPECT_TRUE(processes_with_arg("_psyche-wrapper", "clean").empty());
    EXPECT_TRUE(processes_with_arg("poll", "clean-psyche").empty());
    EXPECT_FALSE(testsupport::registered_address("clean-psyche", kivery));
    EXPECT_TRUE(poll_files("clean").empty()) << poll_files("clean").front();
    const auto doctor = run_zor({"doctor"});
    EXPECT_EQ(doctor.out.find("stale registry row"), std::string::npos) << doctor.out;
    EXPECT_NE(wrapper_log("clean").find("wrapper exiting"), std::string::npos) << wrapper_log("clean");
}

TEST(PsycheStop, EveryDescendantOfTheRunEndsWithAWrapperKilledOutright) {
    RunWithDescendants w("desckill");
    ASSERT_NO_FATAL_FAILURE(w.start());
    ASSERT_EQ(::kill(static_cast<pid_t>(w.wrapper), SIGKILL), 0);
    w.expect_descendants_end();
}

TEST(PsycheStop, EveryDescendantOfTheRunEndsWithAStop) {
    RunWithDescendants w("descstop");
    ASSERT_NO_FATAL_FAILURE(w.start());
    auto stopped = run_zor({"live", "stop", "descstop"});
    EXPECT_TRUE(stopped.out.starts_with("STOPPED:descstop wrapper pid=")) << stopped.out << stopped.err;
    EXPECT_TRUE(processes_with_arg("_psyche-wrapper", "descstop").empty()) << wrapper_log("descstop");
    w.expect_descendants_end();
    // The stop cut the run short: the message waits for the next start.
    EXPECT_EQ(wrapper_test::spooled("descstop-psyche").size(), 1u) << wrapper_log("descstop");
}

// Killed, the watcher takes the run with it, but the child that holds the
// run's output would keep the wrapper waiting for the CLI's time limit.
TEST(PsycheStop, AKilledWatcherStallsNothing) {
    RunWithDescendants w("descwatch");
    ASSERT_NO_FATAL_FAILURE(w.start());
    ASSERT_EQ(::kill(w.watcher, SIGKILL), 0);
    auto sent = run_zor({"send", "descwatch-psyche", "bob"}, {.stdin_text = "the next one"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(eventually([&] { return !wrapper_test::calls_with_input(w.fake, "the next one").empty(); }, 60s))
        << wrapper_log("descwatch");
    EXPECT_TRUE(eventually([&] { return gone(w.deaf_child); }, 20s));
    EXPECT_TRUE(eventually([&] { return gone(w.setsid_child); }, 20s));
    EXPECT_TRUE(eventually([&] { return gone(w.run); }, 20s));
}

// The wrapper and its run's watcher killed together (the watcher stopped
// first, so that it cannot end anything when the wrapper goes) leave the
// run's descendants to init, those in its group too. The next start, or
// doctor --fix, ends them by their mark; doctor leaves a live wrapper's run
// alone.
TEST(PsycheStop, WhatAWrapperKilledWithItsWatcherLeftIsEndedByTheNextStartOrDoctorFix) {
    for (const std::string how : {"live start", "doctor --fix"}) {
        RunWithDescendants w(how == "live start" ? "leftstart" : "leftfix");
        ASSERT_NO_FATAL_FAILURE(w.start());
        if (how == "doctor --fix") {
            const auto doctor = run_zor({"doctor", "--fix"});
            EXPECT_EQ(doctor.out.find("runs:"), std::string::npos) << doctor.out;
            EXPECT_FALSE(gone(w.group_child)) << "doctor --fix ended a live wrapper's run";
        }
        ASSERT_EQ(::kill(w.watcher, SIGSTOP), 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(w.wrapper), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return gone(static_cast<pid_t>(w.wrapper)); }));
        ASSERT_EQ(::kill(w.watcher, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return gone(w.watcher) && gone(w.run); }));
        std::this_thread::sleep_for(500ms);
        for (pid_t p : {w.group_child, w.setsid_child, w.deaf_child})
            ASSERT_FALSE(gone(p)) << how << ": left to init, each lives on";
        if (how == "live start") {
            const auto started = run_zor({"live", "start", w.self, "--period", "600"});
            EXPECT_EQ(started.exit_code, 0) << started.err;
            EXPECT_NE(started.err.find("ended 3 process(es) left by the runs of a wrapper of leftstart-psyche"),
                      std::string::npos)
                << started.err;
        } else {
            const auto looked = run_zor({"doctor"});
            EXPECT_NE(looked.out.find("WARN runs: 3 process(es) left by the runs of leftfix-psyche (run --fix"),
                      std::string::npos)
                << looked.out;
            EXPECT_FALSE(gone(w.group_child)) << "doctor without --fix ended it";
            const auto fixed = run_zor({"doctor", "--fix"});
            EXPECT_NE(fixed.out.find("PASS runs: ended 3 process(es) left by the runs of leftfix-psyche"),
                      std::string::npos)
                << fixed.out;
        }
        w.expect_nothing_left(how, 2s);
    }
}

// A stop leaves nothing of the run even when its watcher does not answer
// (stopped): the wrapper ends the run itself once the watcher's grace is past
// and leaves through its clean-up, the message back in the spool. A wrapper
// that does not answer either is killed, and the stop ends what its run left.
TEST(PsycheStop, AStopLeavesNothingOfTheRunWhenTheWatcherDoesNotAnswer) {
    struct Case {
        const char* self;
        bool wrapper_stopped_too;
    };
    for (const auto& c : {Case{"mutewatch", false}, Case{"muteboth", true}}) {
        RunWithDescendants w(c.self);
        ASSERT_NO_FATAL_FAILURE(w.start());
        ASSERT_EQ(::kill(w.watcher, SIGSTOP), 0);
        if (c.wrapper_stopped_too) {
            ASSERT_EQ(::kill(static_cast<pid_t>(w.wrapper), SIGSTOP), 0);
        }
        const auto stopped = run_zor({"live", "stop", c.self});
        EXPECT_TRUE(stopped.out.starts_with(std::string("STOPPED:") + c.self + " wrapper pid="))
            << stopped.out << stopped.err;
        EXPECT_TRUE(gone(static_cast<pid_t>(w.wrapper))) << c.self;
        w.expect_nothing_left(c.self, 2s);
        if (c.wrapper_stopped_too)
            continue;
        EXPECT_NE(wrapper_log(c.self).find("wrapper exiting"), std::string::npos) << wrapper_log(c.self);
        EXPECT_EQ(wrapper_test::spooled(std::string(c.self) + "-psyche").size(), 1u) << wrapper_log(c.self);
    }
}
