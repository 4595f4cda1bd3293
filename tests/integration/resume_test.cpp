// The README's First steps across `claude --resume`, in the real coding-agent
// CLI: alice's session gets its perch, exits, and is resumed under a new CLI
// process; her perch follows it, so the Psyche started from the resumed
// session keeps running and answers a message.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/process.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::optional<common::core::records::InfoJson> record(const std::string& id) {
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(id));
    if (!info || !fs::exists(common::core::kivery::ready_file(id)))
        return std::nullopt;
    return std::move(*info);
}

bool shows(const InteractiveClaude& session, const std::string& text, std::chrono::seconds limit = 120s) {
    return session.wait_for([&] { return session.screen().find(text) != std::string::npos; }, limit);
}

}  // namespace

TEST(Resume, APerchFollowsItsSessionAcrossResumeAndItsPsycheKeepsRunning) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    FakeModelApi api(home.root(), {{.last_user = "ping from bob", .text = "Noted.\n[REPLY]\npong from alice's psyche\n[/REPLY]"}},
                     ModelRule{.text = "ok"});
    RealClaude claude(home, api);
    // Ends only this home tree's wrapper.
    struct StopGuard {
        ~StopGuard() { run_zor({"live", "stop", "alice"}); }
    } stop_guard;
    const auto log = [] {
        return read_file(live::wrapper::wrapper::wrapper_log_path("alice")).value_or("no wrapper log");
    };

    const fs::path market = home.root() / "build" / "marketplace";
    fs::create_directories(market.parent_path());
    fs::copy(ZOR_STAGED_MARKETPLACE, market, fs::copy_options::recursive);
    ASSERT_EQ(claude.run({"plugin", "marketplace", "add", market.string()}).exit_code, 0);
    ASSERT_EQ(claude.run({"plugin", "install", "zoz@morvat"}).exit_code, 0);

    const fs::path project = home.work() / "alice-project";
    fs::create_directories(project);
    CwdGuard cwd(project);

    // Steps 1-2: alice's session and its perch; then the session ends.
    std::optional<InteractiveClaude> first(std::in_place, claude);
    first->type("! \"$ZOR\" poll alice --setup --session-id \"$ZOR_SESSION_ID\" --pulse-interval 0");
    ASSERT_TRUE(first->wait_for([] { return record("alice") && !record("alice")->session_id.empty(); }, 120s))
        << first->screen();
    const auto before = *record("alice");
    ASSERT_TRUE(before.parent_pid);
    first->type("/exit");
    ASSERT_TRUE(first->wait_for([&] { return !platform::process::probe_alive(*before.parent_pid); }, 60s))
        << first->screen();
    first.reset();

    // The session resumed: a new CLI process, and the perch's record names it.
    InteractiveClaude resumed(claude, {"--resume", before.session_id});
    ASSERT_TRUE(resumed.wait_for(
        [&] {
            auto now = record("alice");
            return now && now->parent_pid && now->parent_pid != before.parent_pid;
        },
        120s))
        << resumed.screen();
    const auto after = *record("alice");
    EXPECT_EQ(after.session_id, before.session_id);
    EXPECT_EQ(after.state, before.state);
    ASSERT_TRUE(platform::process::probe_alive(*after.parent_pid));

    // Step 5 in the resumed session: the Psyche starts and stays.
    resumed.type("! \"$ZOR\" live start alice");
    ASSERT_TRUE(shows(resumed, "STARTED:alice psyche=alice-psyche pid=")) << resumed.screen();
    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("alice")) << log();
    EXPECT_EQ(log().find("orphan detected"), std::string::npos) << log();

    wrapper_test::make_perch("bob");  // a Psyche replies only to an agent that has a perch
    auto sent = run_zor({"send", "alice-psyche", "bob"}, {.stdin_text = "ping from bob"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(wrapper_test::eventually([] { return !wrapper_test::spooled("bob").empty(); }, 180s)) << log();
    auto bob = run_zor({"poll", "bob", "--once"});
    EXPECT_EQ(bob.out, "<EVENT type=\"msg\" from=\"alice-psyche\">pong from alice's psyche</EVENT>\n") << log();
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("alice")) << log();

    resumed.type("! \"$ZOR\" live stop alice");
    EXPECT_TRUE(shows(resumed, "STOPPED:alice wrapper pid=")) << resumed.screen();
}
