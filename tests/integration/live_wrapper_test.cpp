// One road against the real coding-agent CLI (the pinned build, talking to a
// loopback stand-in of the model's API): `live start`, a message to the
// Psyche, its REPLY back to the sender, `live stop` leaving nothing running;
// a forced echo commune and a hand-off to a newer build.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/process.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"
#include "zor/hooks/prior_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeModelApi;
using testsupport::ModelRule;
using testsupport::RealClaude;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using wrapper_test::eventually;
using wrapper_test::processes_with_arg;

TEST(RealClaudeCli, LiveStartMessageReplyAndStop) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    FakeModelApi api(home.root(), {{.last_user = "ping from bob", .text = "Noted.\n[REPLY]\npong from the psyche\n[/REPLY]"}},
                     ModelRule{.text = "ready"});
    RealClaude claude(home, api);
    struct StopGuard {
        ~StopGuard() { run_zor({"live", "stop", "realcli"}); }
    } stop_guard;
    const auto log = [] { return read_file(live::wrapper::wrapper::wrapper_log_path("realcli")).value_or("no wrapper log"); };

    auto started = run_zor({"live", "start", "realcli", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto state = live::wrapper::wrapper_state::read_wrapper_state("realcli-psyche");
    ASSERT_TRUE(state) << log();

    wrapper_test::make_perch("bob");  // a reply goes only to a perch
    auto sent = run_zor({"send", "realcli-psyche", "bob"}, {.stdin_text = "ping from bob"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([] { return !wrapper_test::spooled("bob").empty(); }, 180s)) << log();
    auto bob = run_zor({"poll", "bob", "--once"});
    EXPECT_EQ(bob.out, "<EVENT type=\"msg\" from=\"realcli-psyche\">pong from the psyche</EVENT>\n") << log();

    // The session we named is the one the CLI kept, and it was resumed.
    EXPECT_TRUE(claude.transcript(state->session_uuid)) << log();
    EXPECT_NE(log().find("[PSYCHE] init (exit=0):"), std::string::npos) << log();
    EXPECT_NE(log().find("[PSYCHE] resume (exit=0):"), std::string::npos) << log();
    bool resumed = false;
    for (const auto& r : api.message_requests())
        resumed = resumed || r.mentions("ping from bob");
    EXPECT_TRUE(resumed);

    auto stopped = run_zor({"live", "stop", "realcli"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(stopped.out.starts_with("STOPPED:realcli wrapper pid=")) << stopped.out;
    EXPECT_TRUE(eventually(
        [&] {
            return processes_with_arg("", "realcli").empty() && processes_with_arg("", "realcli-psyche").empty() &&
                   processes_with_arg("", state->session_uuid).empty();
        },
        15s))
        << "a wrapper, inner poll or CLI run outlived live stop";
}

// A forced echo commune of a real Self session reaches the Psyche's session
// as an echo_commune envelope; then a hand-off to a newer build goes on with
// that same session.
TEST(RealClaudeCli, ForcedEchoCommuneThenHandOffKeepingTheSession) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    constexpr const char* SELF_SESSION = "6a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    FakeModelApi api(home.root(),
                     {
                         {.last_user = "ping-from-self", .text = "pong"},
                         {.match = "You write echo communes", .text = "<commune>Self answered a ping with pong.</commune>"},
                         {.last_user = "after the hand-off", .text = "[REPLY]\nstill the same psyche\n[/REPLY]"},
                     },
                     ModelRule{.text = "Noted."});
    RealClaude claude(home, api);
    struct StopGuard {
        ~StopGuard() { run_zor({"live", "stop", "realarms"}); }
    } stop_guard;
    const auto log = [] { return read_file(live::wrapper::wrapper::wrapper_log_path("realarms")).value_or("no wrapper log"); };

    ASSERT_EQ(run_zor({"live", "start", "realarms", "--period", "600"}).exit_code, 0);
    const auto state = live::wrapper::wrapper_state::read_wrapper_state("realarms-psyche");
    ASSERT_TRUE(state) << log();
    auto self = claude.run({"-p", "--session-id", SELF_SESSION}, "ping-from-self\n");
    ASSERT_EQ(self.exit_code, 0) << self.err;

    // The request as the session-start hook sends it after a compact.
    zor::hooks::prior_session::dispatch_fire_echo_commune("realarms", SELF_SESSION, "compact");
    const std::string envelope_start = "<EVENT type=\"echo_commune\" from=\"realarms-psyche\"";
    std::optional<testsupport::ModelRequest> fed;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& r : api.message_requests())
                if (wrapper_test::contains(r.last_user, envelope_start) &&
                    wrapper_test::contains(r.last_user, "Self answered a ping with pong.</EVENT>"))
                    fed = r;
            return fed.has_value();
        },
        180s))
        << log();
    EXPECT_EQ(fed->headers.at("x-claude-code-session-id"), state->session_uuid);
    for (const auto& r : api.message_requests())
        EXPECT_FALSE(wrapper_test::contains(r.last_user, "FIRE_ECHO_COMMUNE_NOW")) << "the request reached a model";

    const auto first = live::wrapper::launch::running_wrapper("realarms");
    ASSERT_TRUE(first);
    const fs::path newer = wrapper_test::install_newer_build(home.root());
    ASSERT_EQ(live::wrapper::handoff::handoff_available(), newer);
    // This message ends the pass; the next pass hands off, and the successor
    // answers it or the next one from the same session.
    wrapper_test::make_perch("bob");  // a reply goes only to a perch
    ASSERT_EQ(run_zor({"send", "realarms-psyche", "bob"}, {.stdin_text = "before the hand-off"}).exit_code, 0);
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(eventually(
        [&] {
            successor = live::wrapper::launch::running_wrapper("realarms");
            return successor && *successor != *first;
        },
        180s))
        << log();
    ASSERT_EQ(run_zor({"send", "realarms-psyche", "bob"}, {.stdin_text = "after the hand-off"}).exit_code, 0);
    ASSERT_TRUE(eventually([] { return !wrapper_test::spooled("bob").empty(); }, 180s)) << log();
    EXPECT_EQ(run_zor({"poll", "bob", "--once"}).out,
              "<EVENT type=\"msg\" from=\"realarms-psyche\">still the same psyche</EVENT>\n");
    bool resumed_after = false;
    for (const auto& r : api.message_requests())
        if (wrapper_test::contains(r.last_user, "after the hand-off"))
            resumed_after = r.headers.at("x-claude-code-session-id") == state->session_uuid;
    EXPECT_TRUE(resumed_after) << log();
    EXPECT_TRUE(wrapper_test::contains(log(), "handoff_hydrated=true"));
    EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state("realarms-psyche")->session_uuid, state->session_uuid);

    EXPECT_TRUE(run_zor({"live", "stop", "realarms"}).out.starts_with("STOPPED:realarms wrapper pid=" +
                                                                     std::to_string(*successor)));
    EXPECT_TRUE(eventually([] { return processes_with_arg("", "realarms").empty(); }, 15s));
}
