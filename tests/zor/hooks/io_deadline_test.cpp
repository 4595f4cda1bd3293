// A hook whose standard input stays open without ending (`sleep 1000 | zor
// hook-check`) must end by itself, through the hook's no-input path; one that
// stays open after a whole object has that object as its input.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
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

// `(echo '{...}'; sleep 60) | zor hook-prompt`: the input is whole once its
// object closes, and the message queued for the session is shown.
TEST(HookInput, AWholeObjectIsTheInputThoughThePipeStaysOpen) {
    hooktest::HookHome home;
    home.perch("sam", common::core::records::PerchState::Live, "sess-7", std::nullopt, std::nullopt);
    hooktest::queue("sam", "ann", "still here");
    testsupport::RunOptions o;
    o.timeout = 40s;  // the writer sleeps 60 s after the object
    o.own_process_group = true;
    const std::string script = "exec \"$0\" hook-prompt < <(printf '%s\\n' \"$1\"; exec sleep 60 2>/dev/null)";
    auto r = testsupport::run_process(
        {"/bin/bash", "-c", script, testsupport::zor_binary(),
         R"({"session_id":"sess-7","hook_event_name":"UserPromptSubmit","prompt":"a {brace} and \"quote\""})"},
        o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, common::events::hook_output::format_zor_messages({{"ann", "still here"}}));
    EXPECT_TRUE(home.pending("sam").empty());
}
