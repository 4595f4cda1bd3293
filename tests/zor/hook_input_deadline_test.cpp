// A hook whose standard input stays open without ending (`sleep 1000 | zor
// hook-check`) must end by itself, through the hook's no-input path.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hooks_support.hpp"
#include "support/run.hpp"

using namespace std::chrono_literals;

TEST(HookInput, InputThatNeverEndsReadsAsNoneWithinTheDeadline) {
    hooktest::HookHome home;
    std::vector<std::pair<std::string, std::future<testsupport::RunResult>>> runs;
    for (const char* hook : {"hook-check", "hook-prompt", "hook-idle", "plugin-session-start", "session-resume"}) {
        runs.emplace_back(hook, std::async(std::launch::async, [hook] {
                              testsupport::RunOptions o;
                              o.timeout = 40s;  // the writer sleeps 60 s: only the deadline ends the hook sooner
                              o.own_process_group = true;
                              const std::string script = "exec \"$0\" \"$1\" < <(exec sleep 60 2>/dev/null)";
                              return testsupport::run_process({"/bin/bash", "-c", script, testsupport::zor_binary(), hook},
                                                              o);
                          }));
    }
    for (auto& [hook, run] : runs) {
        auto r = run.get();
        EXPECT_FALSE(r.timed_out) << hook << " waited for its input without a limit";
        EXPECT_EQ(r.exit_code, 0) << hook << ": " << r.err;
        EXPECT_EQ(r.err.find("HOOK_INPUT"), std::string::npos) << hook << ": " << r.err;
    }
}
