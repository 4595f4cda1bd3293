// The First steps' Self (a perch from `poll --setup`, then `live start`) as
// the idle, SessionStart and resume hooks see it: live while its Psyche runs.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/fake_claude.hpp"
#include "support/hooks_support.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using testsupport::run_zor;

namespace {

const std::string PRIOR = "12345678-1234-1234-1234-123456789012";
const std::string NEW = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string idle_input(const std::string& session) {
    return R"({"session_id":")" + session + R"(","hook_event_name":"Notification","notification_type":"idle_prompt"})";
}

std::string clear_input() {
    return R"({"session_id":")" + NEW + R"(","hook_event_name":"SessionStart","source":"clear"})";
}

}  // namespace

// Following the README, Self stayed a listener: the idle hook never left
// `.more-done` (no cadence commune ever fired) and a clear asked for no
// commune of the session that ended.
TEST(LiveSelf, TheFirstStepsSelfWhosePsycheRunsGetsItsEchoCommunes) {
    hooktest::HookHome home;
    testsupport::FakeClaude fake(home.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    const fs::path sentinel = common::core::kivery::perch_dir("alice-psyche") / ".more-done";

    auto setup = run_zor({"poll", "alice", "--setup", "--session-id", PRIOR, "--pulse-interval", "0"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    ASSERT_EQ(home.record("alice").state, PerchState::Listener);

    wrapper_test::StopOnExit stop{"alice"};
    auto started = run_zor({"live", "start", "alice", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(home.record("alice").state, PerchState::Listener) << "live start keeps the record";

    EXPECT_EQ(hooktest::run_hook("hook-idle", idle_input(PRIOR)).exit_code, 0);
    EXPECT_TRUE(fs::exists(sentinel)) << "the cadence commune's sentinel";

    auto cleared = hooktest::run_hook("plugin-session-start", clear_input());
    EXPECT_NE(cleared.out.find(R"(<orbalt-reorientation id=\"alice\" live=\"true\">)"), std::string::npos)
        << cleared.out;
    EXPECT_EQ(home.record("alice").session_id, NEW);
    EXPECT_TRUE(wrapper_test::eventually([] {
        return wrapper_test::wrapper_log("alice").find("[FIRE-EC] dispatching: prior_session=" + PRIOR +
                                                       " forward_to_self=true source=clear") != std::string::npos;
    })) << wrapper_test::wrapper_log("alice");

    // A resume asks the same question: the live block, with Self's context.
    ASSERT_EQ(run_zor({"live", "context-save", "alice", "where alice stands"}).exit_code, 0);
    auto resumed = hooktest::run_hook("session-resume", "{}");
    EXPECT_NE(resumed.out.find(R"(<zor-active-perch id="alice" live="true">)"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find(R"(<psyche-context id="alice">)"), std::string::npos) << resumed.out;
    EXPECT_EQ(resumed.out.find("<zor_orphan_warning"), std::string::npos) << "its hooks deliver: no listener is missing";

    // Once the Psyche is stopped, Self is a plain listener again.
    ASSERT_EQ(run_zor({"live", "stop", "alice"}).exit_code, 0);
    fs::remove(sentinel);
    testsupport::write_file(common::core::kivery::ready_file("alice-psyche"), "");  // a ready file alone is no Psyche
    hooktest::run_hook("hook-idle", idle_input(NEW));
    EXPECT_FALSE(fs::exists(sentinel));
    auto again = hooktest::run_hook("plugin-session-start", clear_input());
    EXPECT_NE(again.out.find(R"(live=\"false\")"), std::string::npos) << again.out;
    EXPECT_NE(hooktest::run_hook("session-resume", "{}").out.find(R"(live="false")"), std::string::npos);
}
