// The README's "First steps", run as written in two interactive sessions of
// the real coding-agent CLI (each in its own terminal): install the plugin,
// give each session its perch, see the ids, one message each way arriving on
// the next prompt, bob's perch taken over by a second session of his, and a
// Psyche started, briefed on alice's session by an echo commune, and stopped;
// then doctor finds nothing left behind in the registry.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;
using wrapper_test::processes_with_arg;

namespace {

// The README's commands, typed at a session's prompt.
std::string perch_command(const std::string& id) {
    return "! \"$ZOR\" poll " + id + " --setup --session-id \"$ZOR_SESSION_ID\" --pulse-interval 0";
}

bool shows(const InteractiveClaude& session, const std::string& text, std::chrono::seconds limit = 120s) {
    return session.wait_for([&] { return session.screen().find(text) != std::string::npos; }, limit);
}

// Types `prompt` into the session; true once the model's request for that
// turn carries `text`.
bool next_prompt_carries(InteractiveClaude& session, const FakeModelApi& api, const std::string& prompt,
                         const std::string& text) {
    session.type(prompt);
    return session.wait_for(
        [&] {
            for (const auto& req : api.message_requests())
                if (req.last_user.find(prompt) != std::string::npos && req.mentions(text))
                    return true;
            return false;
        },
        120s);
}

std::optional<common::core::records::InfoJson> record(const std::string& id) {
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(id));
    if (!info || !fs::exists(common::core::kivery::ready_file(id)))
        return std::nullopt;
    return std::move(*info);
}

}  // namespace

TEST(FirstSteps, TwoSessionsAMessageEachWayAndAPsyche) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    // The summariser of the echo commune answers with one brief.
    const std::string brief = "Alice and bob traded greetings.";
    FakeModelApi api(home.root(), {ModelRule{.last_user = "You write echo communes", .text = "<commune>" + brief + "</commune>"}},
                     ModelRule{.text = "ok"});
    RealClaude claude(home, api);
    wrapper_test::StopOnExit stop{"alice"};

    // claude plugin marketplace add "$PWD/build/marketplace" (a copy: the
    // build may stage it again meanwhile), claude plugin install zoz@morvat
    const fs::path market = home.root() / "build" / "marketplace";
    fs::create_directories(market.parent_path());
    fs::copy(ZOR_STAGED_MARKETPLACE, market, fs::copy_options::recursive);
    auto add = claude.run({"plugin", "marketplace", "add", market.string()});
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
    auto install = claude.run({"plugin", "install", "zoz@morvat"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    // 1-2. Two sessions, each in a project of its own, each given its perch.
    const fs::path alice_dir = home.work() / "alice-project", bob_dir = home.work() / "bob-project";
    fs::create_directories(alice_dir);
    fs::create_directories(bob_dir);
    std::optional<CwdGuard> cwd(std::in_place, alice_dir);
    InteractiveClaude alice(claude);
    cwd.emplace(bob_dir);
    InteractiveClaude bob(claude);
    cwd.reset();
    std::optional<InteractiveClaude> bob_again;  // bob's second session, started later
    const auto screens = [&] {
        return "alice:\n" + alice.screen() + "\nbob:\n" + bob.screen() +
               (bob_again ? "\nbob's second session:\n" + bob_again->screen() : std::string());
    };

    alice.type(perch_command("alice"));
    bob.type(perch_command("bob"));
    ASSERT_TRUE(alice.wait_for([] { return record("alice") && record("bob"); }, 120s)) << screens();
    EXPECT_TRUE(shows(alice, "PULSE_TRIGGER (")) << screens();
    const auto alice_record = *record("alice");
    const auto bob_record = *record("bob");
    ASSERT_FALSE(alice_record.session_id.empty());
    EXPECT_NE(alice_record.session_id, bob_record.session_id);

    // 3. The ids in use.
    alice.type("! echo \"$ZOR_SESSION_ID\"");
    EXPECT_TRUE(shows(alice, alice_record.session_id)) << screens();
    alice.type("! \"$ZOR\" session-resume < /dev/null");
    EXPECT_TRUE(shows(alice, "<zor-active-perch id=\"alice\" live=\"false\">")) << screens();
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(common::core::kivery::kivery_dir()))
        if (e.is_directory())
            ids.push_back(e.path().filename().string());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"alice", "bob"}));

    // 4. From another shell, as bob; it arrives on alice's next prompt. Then
    // the other way, from alice's session; it arrives on bob's next prompt.
    auto sent = run_zor({"send", "alice", "bob"}, {.stdin_text = "hello alice\n"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("QUEUED: alice")) << sent.err;
    EXPECT_TRUE(next_prompt_carries(alice, api, "what came in for alice?",
                                    "<zor_message from=\"bob\" priority=\"high\">hello alice</zor_message>"))
        << screens();

    alice.type("! echo \"hello bob\" | \"$ZOR\" send bob alice");
    EXPECT_TRUE(shows(alice, "QUEUED: bob")) << screens();
    EXPECT_TRUE(next_prompt_carries(bob, api, "what came in for bob?",
                                    "<zor_message from=\"alice\" priority=\"high\">hello bob</zor_message>"))
        << screens();

    // 2 again. Bob starts a second session and gives it his perch while the
    // first still runs: the record now names the new session and its CLI
    // process, the setup says whom it took the perch from, and the next
    // message for bob reaches the new session's next prompt.
    cwd.emplace(bob_dir);
    bob_again.emplace(claude);
    cwd.reset();
    bob_again->type(perch_command("bob"));
    ASSERT_TRUE(bob_again->wait_for(
        [&] {
            auto now = record("bob");
            return now && !now->session_id.empty() && now->session_id != bob_record.session_id;
        },
        120s))
        << screens();
    const auto taken = *record("bob");
    EXPECT_NE(taken.parent_pid, bob_record.parent_pid);
    EXPECT_EQ(taken.state, bob_record.state);
    EXPECT_TRUE(shows(*bob_again, "WARNING: perch bob was set up by session")) << screens();
    auto again = run_zor({"send", "bob", "alice"}, {.stdin_text = "hello again bob\n"});
    EXPECT_TRUE(again.err.starts_with("QUEUED: bob")) << again.err;
    EXPECT_TRUE(next_prompt_carries(*bob_again, api, "what came in for bob now?",
                                    "<zor_message from=\"alice\" priority=\"high\">hello again bob</zor_message>"))
        << screens();

    // 5. Alice's Psyche, started and stopped.
    alice.type("! \"$ZOR\" live start alice");
    EXPECT_TRUE(shows(alice, "STARTED:alice psyche=alice-psyche pid=")) << screens();

    // 6. An echo commune of alice's session so far, as her Psyche's wrapper
    // starts it: alice's perch records no working directory, her transcript is
    // found by its session id, and the brief reaches the Psyche's next run.
    alice.type("! \"$ZOR\" _echo-commune --force \"$ZOR_SESSION_ID\" alice alice-psyche");
    EXPECT_TRUE(alice.wait_for(
        [&] {
            for (const auto& req : api.message_requests())
                if (req.last_user.find(brief) != std::string::npos &&
                    req.last_user.find("type=\"echo_commune\" from=\"alice-psyche\"") != std::string::npos)
                    return true;
            return false;
        },
        180s))
        << screens();
    alice.type("! \"$ZOR\" live stop alice");
    EXPECT_TRUE(shows(alice, "STOPPED:alice wrapper pid=")) << screens();
    EXPECT_TRUE(wrapper_test::eventually([] { return processes_with_arg("_psyche-wrapper", "alice").empty(); }, 15s))
        << "the wrapper outlived live stop";

    // Nothing the steps did is left behind for doctor to warn of.
    auto doctor = run_zor({"doctor"});
    std::istringstream rows(doctor.out);
    for (std::string row; std::getline(rows, row);)
        EXPECT_FALSE(row.starts_with("WARN registry")) << doctor.out << doctor.err;
}
