#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/guards.hpp"
#include "support/run.hpp"

using namespace testsupport;

namespace {

// Gone, or a zombie waiting for a parent that no longer cares.
bool dead_within(const std::string& pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto stat = read_file("/proc/" + pid + "/stat");
        if (!stat) return true;
        auto close = stat->rfind(')');
        if (close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// A grandchild that let go of the pipes, or one that outlived a time-out,
// dies with the run when the child leads its own process group.
TEST(RunProcess, OwnProcessGroupLeavesNoGrandchildBehind) {
    struct Case {
        std::string script;
        std::chrono::milliseconds timeout;
        bool timed_out;
    };
    const Case cases[] = {
        {"sleep 300 >/dev/null 2>&1 & echo $!", std::chrono::seconds(60), false},
        {"sleep 300 & echo $!; sleep 300", std::chrono::milliseconds(1500), true},
    };
    for (const auto& c : cases) {
        auto r = run_process({"sh", "-c", c.script}, {.timeout = c.timeout, .own_process_group = true});
        EXPECT_EQ(r.timed_out, c.timed_out) << c.script;
        std::string pid = r.out.substr(0, r.out.find('\n'));
        ASSERT_FALSE(pid.empty()) << c.script;
        EXPECT_TRUE(dead_within(pid, std::chrono::seconds(10))) << c.script << " left " << pid;
    }
}
