// The hand-off to a newer executable with the detached start replaced: the
// state file first, the successor's command line and environment, the pid
// file, and a wrapper that ends without touching the perch.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "live/start.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace live::wrapper::wrapper;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

using Args = std::vector<std::string>;
constexpr const char* SESSION = "11111111-2222-3333-4444-555555555555";

// count_env matches names exactly. It proves the handoff variable is present once, replaced rather
// than added beside the parent's "0". Both helpers dereference the spec's environment, so they
// rely on the spec carrying one.
std::size_t count_env(const common::core::spawn::ChildSpec& s, const std::string& name) {
    std::size_t n = 0;
    for (const auto& kv : *s.env)
        n += kv.first == name;
    return n;
}

std::optional<std::string> env_value(const common::core::spawn::ChildSpec& s, const std::string& name) {
    for (const auto& [k, v] : *s.env)
        if (k == name)
            return v;
    return std::nullopt;
}

}  // namespace

// The parent's handoff variable is preset to "0" to show the child gets exactly one entry with
// "1", while the lowercase name passes through untouched. The detach stub reads the state file at
// spawn time, which proves the write comes first. The pid 5151 it returns must reach both the pid
// file and the log.
TEST(WrapperHandoff, WritesTheStateThenStartsTheSuccessorAndNamesItInThePidFile) {
    TempHome h;
    h.env().set("ZOZ_WRAPPER_HANDOFF", "0").set("zoz_wrapper_handoff", "other case stays");
    World w;
    auto state = make_state(w, false, 600);
    state.session_uuid = SESSION;
    state.gen = 3;
    state.next_pulse_override = 60;
    const auto launched = common::core::time::now_epoch_secs() - 3600;
    state.last_fresh_launch = lifecycle::epoch_to_instant(launched);
    std::optional<live::wrapper::wrapper_state::WrapperHandoffState> at_spawn;
    w.detach = [&](const common::core::spawn::ChildSpec&) {
        at_spawn = live::wrapper::wrapper_state::read_wrapper_state(PSYCHE);
        return std::optional<std::uint32_t>(5151);
    };

    EXPECT_TRUE(state.perform_wrapper_handoff("/opt/new/zor"));
    ASSERT_EQ(w.detached.size(), 1u);
    const auto& spec = w.detached[0];
    EXPECT_EQ(spec.program, "/opt/new/zor");
    // The 600 given to make_state and the gen of 3 set above appear on the successor's command
    // line.
    EXPECT_EQ(spec.args, (Args{"_psyche-wrapper", SELF, "600", "3", "t-psyche-1-00-00"}));
    EXPECT_EQ(count_env(spec, "ZOZ_WRAPPER_HANDOFF"), 1u);
    EXPECT_EQ(env_value(spec, "ZOZ_WRAPPER_HANDOFF"), "1");
    EXPECT_EQ(env_value(spec, "zoz_wrapper_handoff"), "other case stays");
    EXPECT_EQ(env_value(spec, "VER_EZUD"), h.home().string());
    ASSERT_TRUE(at_spawn) << "the state file is there before the successor starts";
    EXPECT_EQ(at_spawn->session_uuid, SESSION);
    EXPECT_EQ(at_spawn->gen, 3u);
    // The launch time is set as an epoch, stored as an instant and written back as an epoch, so up
    // to two seconds of difference is allowed.
    EXPECT_NEAR(static_cast<double>(at_spawn->last_fresh_launch_epoch), static_cast<double>(launched), 2.0);
    EXPECT_EQ(read_file(*live::start::psyche_wrapper_pid_file(SELF)), "5151");
    EXPECT_TRUE(contains(log_text(), "HANDOFF wrapper: new pid=5151, exiting"));
}

// A directory holding a file sits where the state file goes, so the write cannot succeed. The
// handoff still spawns and returns true, and only the failure is logged.
TEST(WrapperHandoff, AStateFileThatCannotBeWrittenDoesNotStopTheSpawn) {
    TempHome h;
    World w;
    auto state = make_state(w);
    state.session_uuid = SESSION;
    // The state file's place is taken by a directory that holds a file.
    fs::create_directories(common::core::kivery::perch_dir(PSYCHE) / "wrapper-state.json" / "x");
    EXPECT_TRUE(state.perform_wrapper_handoff("/opt/new/zor"));
    EXPECT_EQ(w.detached.size(), 1u);
    EXPECT_TRUE(contains(log_text(), "HANDOFF wrapper: state write failed: ")) << log_text();
}

// Each pass runs the whole loop once. When spawning works, the wrapper stops polling, leaves the
// ready file for the successor, skips cleanup and leaves a state file carrying its session. When
// the stub returns no pid, the queued message is handled by one resume and the handoff is tried
// again on a later pass.
TEST(WrapperHandoff, InTheLoopTheWrapperEndsWithoutCleanupOrCarriesOnWhenTheSpawnFails) {
    for (bool spawns : {true, false}) {
        SCOPED_TRACE(spawns);
        TempHome h;
        make_ready(PSYCHE);
        World w;
        w.handoff_target = "/opt/new/zor";
        if (!spawns)
            w.detach = [](const common::core::spawn::ChildSpec&) { return std::optional<std::uint32_t>(); };
        w.polls.push_back({0, msg("bob", "hi")});
        auto state = make_state(w);
        state.run();
        const std::string log = log_text();
        EXPECT_TRUE(contains(log, "HANDOFF wrapper: new target=/opt/new/zor"));
        if (spawns) {
            EXPECT_EQ(w.detached.size(), 1u);
            EXPECT_TRUE(w.poll_specs.empty()) << "no poll after the hand-off";
            EXPECT_TRUE(fs::exists(common::core::kivery::ready_file(PSYCHE))) << "the perch is the successor's";
            EXPECT_FALSE(contains(log, "cleanup:"));
            EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state(PSYCHE)->session_uuid, state.session_uuid);
        } else {
            EXPECT_TRUE(contains(log, "HANDOFF wrapper: spawn_detached returned err"));
            EXPECT_TRUE(contains(log, "HANDOFF wrapper: spawn failed, continuing as self"));
            EXPECT_EQ(w.resumes().size(), 1u);
            EXPECT_GE(w.detached.size(), 2u) << "tried again on the next pass";
        }
    }
}

TEST(WrapperHandoff, ADeferredPollHandsOffWhenATargetAppeared) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // The first scripted poll has empty text and sets the target from its callback. The handoff
    // then happens before any second poll, so the queued message is never read.
    w.polls.push_back({2, "", [&] { w.handoff_target = "/opt/new/zor"; }});
    w.polls.push_back({0, msg("bob", "never read")});
    auto state = make_state(w);
    state.run();
    EXPECT_EQ(w.poll_specs.size(), 1u);
    EXPECT_EQ(w.detached.size(), 1u);
    EXPECT_TRUE(contains(log_text(), "HANDOFF wrapper (from defer): target=/opt/new/zor"));
    EXPECT_TRUE(fs::exists(common::core::kivery::ready_file(PSYCHE)));
}
