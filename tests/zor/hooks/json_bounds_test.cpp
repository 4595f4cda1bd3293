// JSON far deeper or wider than any the hooks meet, in a file of our tree
// (the session cache), in one of the CLI's (its user settings) and as hook
// input: each reads as its reader reads a malformed document, or in time
// linear in its size; no hook crashes or stalls.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/core/json.hpp"
#include "common/events/hook_output.hpp"
#include "support/hooks_support.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using hooktest::HookHome;
using hooktest::run_hook;

namespace {

const std::string SESSION = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// {"x":[[[...]]]}: 60,000 levels crashed every hook in a copy of the value.
std::string deep(std::size_t levels) {
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// An object of `keys` members before `last`: 430,000 keys (4.19 MB, under
// the hook input's cap) kept a hook busy for 555 s, each key found by a walk
// of the keys before it.
std::string wide(std::size_t keys, const std::string& last) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        text += '"';
        // The shortest keys: base 35, without the "n" of the keys around them.
        constexpr std::string_view digits = "0123456789abcdefghijklmopqrstuvwxyz";
        for (std::size_t n = i;; n /= digits.size()) {
            text += digits[n % digits.size()];
            if (n < digits.size())
                break;
        }
        text += "\":0,";
    }
    return text + last + "}";
}

const std::size_t WIDE_KEYS = 430000;

}  // namespace

TEST(HookJsonBounds, ASessionCacheTooDeepOrTooWideLeavesEveryHookWorking) {
    const struct {
        const char* name;
        std::string cache;
    } caches[] = {
        {"deep", deep(60000)},
        {"wide", wide(WIDE_KEYS, "\"" + SESSION + "\":\"sam\"")},
    };
    const std::string input = R"({"session_id":")" + SESSION + R"(","hook_event_name":"x","prompt":"hi"})";
    for (const auto& c : caches) {
        for (const char* hook : {"hook-prompt", "hook-check", "hook-idle", "plugin-session-start"}) {
            HookHome home;
            // Not of this process: only the session id (the cache, else a walk) finds it.
            home.perch("sam", PerchState::Live, SESSION, std::nullopt, hooktest::agent_pid() + 1);
            hooktest::queue("sam", "ann", "for the session");
            testsupport::write_file(common::events::hook_output::session_cache_path(), c.cache);
            auto r = run_hook(hook, input);
            EXPECT_FALSE(r.timed_out) << c.name << " " << hook;
            EXPECT_EQ(r.exit_code, 0) << c.name << " " << hook << ": " << r.err;
            if (std::string_view(hook).starts_with("hook-prompt") || std::string_view(hook) == "hook-check") {
                EXPECT_NE(r.out.find(">for the session</zor_message>"), std::string::npos)
                    << c.name << " " << hook << ": " << r.out;
            }
        }
    }
}

TEST(HookJsonBounds, UserSettingsTooDeepOrTooWideLeaveTheSessionStartRunningAndTheFileAsItWas) {
    const std::string env = R"("env":{"ZOR":")" + hooktest::exe_text() + R"(","LIVE":")" + hooktest::exe_text() +
                            R"( live"})";
    const struct {
        const char* name;
        std::string settings;
    } files[] = {
        {"deep", "{" + env + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"wide", wide(WIDE_KEYS, env)},
    };
    for (const auto& f : files) {
        HookHome home;
        testsupport::write_file(home.settings_file(), f.settings);
        auto r = run_hook("plugin-session-start",
                          R"({"session_id":")" + SESSION + R"(","source":"startup","hook_event_name":"SessionStart"})");
        EXPECT_FALSE(r.timed_out) << f.name;
        EXPECT_EQ(r.exit_code, 0) << f.name << ": " << r.err;
        EXPECT_NE(home.env_text().find("export ZOR_SESSION_ID=\"" + SESSION + "\""), std::string::npos) << f.name;
        EXPECT_EQ(testsupport::read_file(home.settings_file()), f.settings) << f.name;
    }
}

// A PreToolUse input carries the tool's input as it came: one wide object
// under the cap is read whole, and the hook answers.
TEST(HookJsonBounds, AWideHookInputUnderTheCapIsRead) {
    HookHome home;
    home.perch("sam", PerchState::Live, SESSION, std::nullopt, hooktest::agent_pid() + 1);
    hooktest::queue("sam", "ann", "for the session");
    const std::string input = R"({"session_id":")" + SESSION + R"(","hook_event_name":"PreToolUse","tool_input":)" +
                              wide(WIDE_KEYS, "\"end\":0") + "}";
    ASSERT_LT(input.size(), std::size_t(4) << 20);
    auto r = run_hook("hook-check", input);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(">for the session</zor_message>"), std::string::npos) << r.out;
}
