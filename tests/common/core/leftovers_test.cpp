// What a run left is found by its mark and its owner, and only when its
// starter is gone: a table of marked `sleep` processes, some of them ours to
// end, the others not.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/leftovers.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using common::core::leftovers::end_leftovers;
using common::core::leftovers::find_leftovers;
using common::core::leftovers::run_owner;
using testsupport::gone;

namespace {

// A pid that names no process any more.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// `sleep 60` with `entries` as its whole environment, as `user` when given.
// Killed and reaped when the table goes.
struct Marked {
    std::vector<pid_t> pids;
    ~Marked() {
        for (pid_t p : pids) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
    // `user` set: the process runs as that user; with `real_only`, only its
    // real uid is that user's (a set-uid program's way).
    pid_t start(std::vector<std::string> entries, const passwd* user = nullptr, bool real_only = false) {
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (user && real_only && ::setresuid(user->pw_uid, 0, 0) != 0)
                ::_exit(126);
            if (user && !real_only &&
                (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0))
                ::_exit(126);
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            ::execve("/bin/sleep", argv, envp.data());
            ::_exit(127);
        }
        pids.push_back(child);
        return child;
    }
};

std::string tag(pid_t starter) { return "ZOR_RUN_TAG=" + std::to_string(starter) + "-1-123456789"; }
std::string owner(const std::string& path) { return "ZOR_RUN_OWNER=" + path; }

}  // namespace

TEST(RunLeftovers, OnlyMarksOfThisPerchWhoseStarterIsGoneAreEnded) {
    testsupport::TempHome home;
    testsupport::SleepingChild no_zor;  // holds a pid, and is no zor
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    const std::string other_home = (home.root() / "elsewhere" / "kivery" / "p1").string();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        bool ended_for_p1;    // by the start of p1's wrapper
        bool ended_for_home;  // by doctor --fix
        const passwd* user = nullptr;
        bool real_only = false;
    };
    std::vector<Case> cases = {
        {"p1's run, starter gone", {tag(dead_pid()), owner(run_owner("p1"))}, true, true},
        {"p1's run, its starter's pid held by no zor", {tag(static_cast<pid_t>(no_zor.pid())), owner(run_owner("p1"))},
         true, true},
        {"p1's run, starter alive", {tag(::getpid()), owner(run_owner("p1"))}, false, false},
        {"p2's run, starter gone", {tag(dead_pid()), owner(run_owner("p2"))}, false, true},
        {"p1 of another home", {tag(dead_pid()), owner(other_home)}, false, false},
        {"a run that names no owner", {tag(dead_pid())}, false, false},
        {"a mark out of its form", {"ZOR_RUN_TAG=x-1-2", owner(run_owner("p1"))}, false, false},
        {"an owner naming no perch", {tag(dead_pid()), owner(run_owner("p1") + "/../..")}, false, false},
    };
    if (nobody) {
        cases.push_back({"another user's", {tag(dead_pid()), owner(run_owner("p1"))}, false, false, nobody});
        cases.push_back({"one whose real uid is another user's", {tag(dead_pid()), owner(run_owner("p1"))}, false,
                         false, nobody, true});
    }
    Marked marked;
    std::vector<pid_t> pids;
    for (const auto& c : cases)
        pids.push_back(marked.start(c.env, c.user, c.real_only));
    // Each is looked for once it has exec'd: before, it still shows this process's environment.
    for (pid_t p : pids)
        ASSERT_TRUE(testsupport::eventually([p] {
            auto cmdline = testsupport::read_file("/proc/" + std::to_string(p) + "/cmdline");
            return cmdline && cmdline->starts_with(std::string("sleep\0", 6));
        })) << "pid " << p << " did not exec";

    std::size_t for_p1 = 0;
    for (const auto& left : find_leftovers("p1")) {
        EXPECT_EQ(left.perch_id, "p1");
        for (pid_t p : pids)
            for_p1 += left.mark.pid == static_cast<std::uint32_t>(p);
    }
    EXPECT_EQ(for_p1, 2u);
    // A kill lands when the killed process is next scheduled: wait for the
    // ended ones first, so that by then a wrongly signalled one is gone too.
    const auto ended_as = [&](bool Case::*ended, const char* by) {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (cases[i].*ended) {
                EXPECT_TRUE(testsupport::eventually([&] { return gone(pids[i]); }, std::chrono::seconds(10)))
                    << cases[i].what << " (" << by << ")";
            }
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (!(cases[i].*ended)) {
                EXPECT_FALSE(gone(pids[i])) << cases[i].what << " (" << by << ")";
            }
    };
    EXPECT_EQ(end_leftovers("p1"), 2u);
    ended_as(&Case::ended_for_p1, "a start of p1's wrapper");
    (void)end_leftovers();
    ended_as(&Case::ended_for_home, "doctor --fix");
}
