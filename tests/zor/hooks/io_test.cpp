// What every hook that reads the coding-agent CLI's JSON on standard input
// refuses: input far larger or deeper than any hook sends.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"
#include "support/run.hpp"
#include "zor/hooks/io.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

testsupport::RunOptions fed(std::string text) {
    testsupport::RunOptions o;
    o.stdin_text = std::move(text);
    o.timeout = 60s;
    return o;
}

// Input from a file: the hook finds all of it there at once, as the CLI
// writes it, so its read deadline does not hang on how soon a loaded
// machine runs a writer through megabytes of pipe.
testsupport::RunOptions fed_from(const fs::path& file) {
    testsupport::RunOptions o;
    o.stdin_file = file;
    o.timeout = 60s;
    return o;
}

}  // namespace

// 50 MB of "[" took hook-idle 17 s and 3.9 GB: it built every level.
TEST(HookInput, EveryHookRefusesInputBeyondTheCaps) {
    testsupport::TempHome home;
    const std::string too_large(zor::hooks::io::MAX_HOOK_INPUT_BYTES + 1, ' ');
    const std::string too_deep = "{\"session_id\":\"s\",\"x\":" + std::string(zor::hooks::io::MAX_HOOK_JSON_DEPTH, '[');
    const std::string flood(50 << 20, '[');
    struct Input {
        const char* name;
        const std::string& text;
        const char* line;
    } inputs[] = {
        {"too large", too_large, "HOOK_INPUT_TOO_LARGE: hook input over 4194304 bytes refused\n"},
        {"flood of [", flood, "HOOK_INPUT_TOO_LARGE: hook input over 4194304 bytes refused\n"},
        {"too deep", too_deep, "HOOK_INPUT_TOO_DEEP: hook input nested deeper than 128 levels refused\n"},
    };
    for (const auto& in : inputs)
        testsupport::write_file(home.root() / in.name, in.text);
    // plugin-session-start reads such input as unreadable and runs on (its own tests).
    for (const char* hook : {"hook-idle", "hook-prompt", "hook-check", "session-resume"}) {
        for (const auto& in : inputs) {
            auto r = testsupport::run_zor({hook}, fed_from(home.root() / in.name));
            EXPECT_EQ(r.exit_code, 1) << hook << ", " << in.name;
            EXPECT_EQ(r.out, "") << hook << ", " << in.name;
            EXPECT_EQ(r.err, in.line) << hook << ", " << in.name;
        }
    }
}

TEST(HookInput, InputAtTheDepthCapIsRead) {
    hooktest::HookHome home;
    home.env().unset("ZOR_ECHO_COMMUNE");
    home.perch("sam", common::core::records::PerchState::Live, "sess-1", std::nullopt, std::nullopt);
    testsupport::write_file(common::core::kivery::ready_file("sam-psyche"), "");
    // The object is one level, its arrays the rest; brackets in texts don't count.
    const std::size_t arrays = zor::hooks::io::MAX_HOOK_JSON_DEPTH - 1;
    std::string input = "{\"session_id\":\"sess-1\",\"note\":\"[[[[{{{{\",\"x\":" + std::string(arrays, '[') +
                        std::string(arrays, ']') + "}";
    auto r = testsupport::run_zor({"hook-idle"}, fed(input));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(common::core::kivery::perch_dir("sam-psyche") / ".more-done"));
}
