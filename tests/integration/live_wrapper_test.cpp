// One road against the real coding-agent CLI (the pinned build, talking to a
// loopback stand-in of the model's API): `live start`, a message to the
// Psyche, its REPLY back to the sender, `live stop` leaving nothing running.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper_state.hpp"
#include "platform/process.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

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
    auto state = live::wrapper_state::read_wrapper_state("realcli-psyche");
    ASSERT_TRUE(state) << log();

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
