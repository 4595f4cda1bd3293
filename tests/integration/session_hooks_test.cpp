// zor's hooks in the real coding-agent CLI, loaded from a copy of the staged
// plugin: a resumed session (a new process) still gets its perch's messages,
// the primer goes to a session a person attends, never to a headless run, and
// a fresh start's context arrives in one form.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/hooks/primer.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The plugin as `claude --plugin-dir` loads it; a copy, since the build may
// stage the original again while the test runs.
fs::path plugin_copy(const TempHome& home) {
    const fs::path dir = home.root() / "plugin" / "zoz";
    fs::create_directories(dir.parent_path());
    fs::copy(fs::path(ZOR_STAGED_MARKETPLACE) / "zoz", dir, fs::copy_options::recursive);
    return dir;
}

// A session world whose model answers everything with "ok", and the plugin copy.
struct PlainWorld {
    TempHome home;
    FakeModelApi api{home.root(), {}, ModelRule{.text = "ok"}};
    RealClaude claude{home, api};
    fs::path plugin = plugin_copy(home);
};

bool any_request_mentions(const FakeModelApi& api, const std::string& text) {
    for (const auto& req : api.message_requests())
        if (req.mentions(text))
            return true;
    return false;
}

}  // namespace

TEST(SessionHooksInTheRealCli, AResumedSessionGetsTheMessagesQueuedForItsPerch) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    const std::string session = "3c9d2e1f-7a6b-4c5d-9e8f-0a1b2c3d4e5f";
    FakeModelApi api(home.root(),
                     {{.last_user = "PULSE_TRIGGER", .text = "perch ready"},
                      {.last_user = "start-perch",
                       .tool_name = "Bash",
                       .tool_input = {{"command",
                                       "\"$ZOR\" poll sam --setup --session-id \"$ZOR_SESSION_ID\" --pulse-interval 0"},
                                      {"description", "set up a perch"}}}},
                     ModelRule{.text = "ok"});
    RealClaude claude(home, api);
    const fs::path plugin = plugin_copy(home);

    auto first = claude.run({"-p", "--session-id", session, "--plugin-dir", plugin.string(), "--allowedTools", "Bash"},
                            "start-perch", 180s);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    auto info = common::core::records::read_info_json(common::core::kivery::info_file("sam"));
    ASSERT_TRUE(info) << "no perch: the Bash tool's poll did not run\n" << first.out;
    ASSERT_EQ(info->session_id, session);
    ASSERT_TRUE(info->parent_pid);  // the process that has ended now

    auto sent = run_zor({"send", "sam", "ann"}, {.stdin_text = "MARKER-resumed-9c2e"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("QUEUED:")) << sent.err;

    auto resumed = claude.run({"-p", "--resume", session, "--plugin-dir", plugin.string()}, "what came in?", 180s);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    bool delivered = false;
    for (const auto& req : api.message_requests())
        delivered = delivered || (req.last_user.find("what came in?") != std::string::npos &&
                                  req.mentions("<zor_message from=\"ann\" priority=\"high\">MARKER-resumed-9c2e"));
    EXPECT_TRUE(delivered) << "the resumed session's prompt did not carry the queued message";
    auto rows = common::msg::spool::peek_all("sam", common::core::kivery::kivery_dir());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(common::core::records::read_info_json(common::core::kivery::info_file("sam"))->session_id, session);
}

// The CLI tells its hooks whether a person attends the session; a headless
// run first leaves the primer to the interactive session after it, which
// takes it once.
TEST(SessionHooksInTheRealCli, ThePrimerGoesToAnInteractiveSessionOnlyAndOnce) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    PlainWorld world;
    auto& [home, api, claude, plugin] = world;

    auto headless = claude.run({"-p", "--plugin-dir", plugin.string()}, "headless-ping", 120s);
    ASSERT_EQ(headless.exit_code, 0) << headless.out << headless.err;
    ASSERT_TRUE(any_request_mentions(api, "headless-ping"));
    EXPECT_TRUE(any_request_mentions(api, "<zoz-live-auto-pick>"));  // the hook ran and spoke
    EXPECT_FALSE(any_request_mentions(api, "<zoz-primer>"));
    EXPECT_FALSE(fs::exists(zor::hooks::primer::record_path()));

    // The session's own turn, not a side request about it: it carries the
    // SessionStart context (the auto-pick, as no agent is attached).
    const auto prompt_answered = [&](const std::string& prompt) {
        return [&api, prompt] {
            for (const auto& req : api.message_requests())
                if (req.last_user.find(prompt) != std::string::npos && req.mentions("<zoz-live-auto-pick>"))
                    return true;
            return false;
        };
    };
    {
        InteractiveClaude person(claude, {"--plugin-dir", plugin.string()});
        person.type("interactive-ping");
        ASSERT_TRUE(person.wait_for(prompt_answered("interactive-ping"), 120s)) << person.screen();
    }
    bool primed = false;
    for (const auto& req : api.message_requests())
        primed = primed || (req.last_user.find("interactive-ping") != std::string::npos &&
                            req.mentions("<zoz-primer>\n  <version>1.10.23</version>"));
    EXPECT_TRUE(primed) << "the interactive session's first request lacks the primer";
    if (!primed)
        for (const auto& req : api.message_requests())
            std::cerr << "request " << req.seq << " last user: " << req.last_user.substr(0, 200)
                      << (req.mentions("<zoz-primer>") ? " [primer]" : "") << "\n";
    EXPECT_TRUE(fs::exists(zor::hooks::primer::record_path()));

    {
        InteractiveClaude again(claude, {"--plugin-dir", plugin.string()});
        again.type("second-ping");
        ASSERT_TRUE(again.wait_for(prompt_answered("second-ping"), 120s)) << again.screen();
    }
    int primers = 0;
    for (const auto& req : api.message_requests())
        if (req.last_user.find("second-ping") != std::string::npos && req.mentions("<zoz-primer>"))
            ++primers;
    EXPECT_EQ(primers, 0) << "the primer was offered twice";
}

// A fresh start beside a perch that records no coding-agent process: the
// auto-pick and that perch's block reach the model as one context, never as
// the raw text of a JSON line followed by more text.
TEST(SessionHooksInTheRealCli, AFreshStartsAutoPickAndResumeBlockArriveAsOneContext) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    PlainWorld world;
    auto& [home, api, claude, plugin] = world;
    const auto info = common::core::records::InfoJson::make("sam", "listen", static_cast<std::uint32_t>(::getpid()), "",
                                                            common::core::records::PerchState::Listener, std::nullopt,
                                                            std::nullopt);
    write_file(common::core::kivery::info_file("sam"), common::core::records::to_json(info));
    write_file(common::core::kivery::ready_file("sam"), "");

    auto r = claude.run({"-p", "--plugin-dir", plugin.string()}, "fresh-ping", 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    bool one_context = false;
    for (const auto& req : api.message_requests()) {
        if (req.last_user.find("fresh-ping") == std::string::npos)
            continue;
        EXPECT_FALSE(req.mentions("hookSpecificOutput")) << "the hook's JSON line reached the model as text";
        one_context = one_context ||
                      (req.mentions("SessionStart hook additional context: <zoz-live-auto-pick>") &&
                       req.mentions("</zoz-live-auto-pick>\n\n<zor-active-perch id=\"sam\" live=\"false\">"));
    }
    EXPECT_TRUE(one_context);
}
