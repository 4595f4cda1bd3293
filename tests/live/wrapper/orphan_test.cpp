// Orphan detection: whether Self is there, the waited last echo commune, the
// grace period (sleep injected) and the init-signoff envelope.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/wrapper.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::orphan;
using namespace std::chrono_literals;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

using Args = std::vector<std::string>;

// Writes Self's info.json with the given parent and listener pid. Its start time is set
// written_ago seconds back, so a case with 3600 makes every process started since then look newer
// than the record.
void write_self_record(std::optional<std::uint32_t> parent, common::core::records::PidValue pid,
                       const std::string& session = SELF_SESSION, std::int64_t written_ago = 0) {
    // The record is made live with the parent first, and its pid is set afterwards. PidValue may
    // be a marker such as BUSY rather than a number, so it is assigned on its own.
    auto info = common::core::records::InfoJson::make(SELF, "listen", 0, session, common::core::records::PerchState::Live, parent,
                                              std::nullopt);
    info.pid = std::move(pid);
    // With written_ago 3600 the record claims it was started an hour before now. Any pid it names
    // whose process began later counts as taken by someone else.
    common::core::records::set_started(info, common::core::time::now_epoch_secs() - written_ago);
    write_file(common::core::kivery::info_file(SELF), common::core::records::to_json(info));
}

}  // namespace

// The cases show the order self_is_gone checks in. A missing ready marker means gone, even with
// live pids. Ready with no record is not gone. When a parent is recorded, the parent alone
// decides. Otherwise the listener pid decides.
TEST(OrphanLiveness, ReadyMarkerThenParentThenListener) {
    using common::core::records::PidValue;
    const auto me = static_cast<std::uint32_t>(::getpid());
    // This pid is read as having no running process. Every case pairing it with a live pid shows
    // which of the two the check consults.
    const auto dead = dead_pid();
    // Alive, but started an hour after the records that name it below: it
    // only took the pid of the process they were written for.
    testsupport::SleepingChild reused;
    // One liveness scenario. gone is what self_is_gone must return, and written_ago ages the
    // record's start time (0 means written now).
    struct Case {
        std::string name;
        bool ready;
        std::optional<std::uint32_t> parent;
        std::optional<PidValue> pid;  // nullopt: no info.json at all
        bool gone;
        std::int64_t written_ago = 0;
    };
    // Example: in the first case the parent is alive but began after the hour-old record, so it
    // counts as reused and the answer is gone. This holds although the listener pid (this process)
    // is alive, because a recorded parent overrides the listener.
    const Case cases[] = {
        {"parent pid taken by a later process", true, reused.pid(), PidValue::Numeric(me), true, 3600},
        {"no parent, listener pid taken by a later process", true, std::nullopt, PidValue::Numeric(reused.pid()), true,
         3600},
        {"no ready marker", false, me, PidValue::Numeric(me), true},
        {"ready, no record", true, std::nullopt, std::nullopt, false},
        {"parent alive", true, me, PidValue::Numeric(dead), false},
        {"parent dead", true, dead, PidValue::Numeric(me), true},
        {"no parent, listener alive", true, std::nullopt, PidValue::Numeric(me), false},
        {"no parent, listener dead", true, std::nullopt, PidValue::Numeric(dead), true},
        {"no parent, busy listener", true, std::nullopt, PidValue::Marker("BUSY"), false},
        // Alive and not ours to signal is not gone: a CLI run as pid 1 in a
        // container without an init.
        {"parent is pid 1", true, 1, PidValue::Numeric(dead), false},
        {"no parent, listener is pid 1", true, std::nullopt, PidValue::Numeric(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome h;
        // Each case has a fresh home, so the perch directory is made again before the ready marker
        // and the record are written into it.
        fs::create_directories(common::core::kivery::perch_dir(SELF));
        if (c.ready)
            make_ready(SELF);
        if (c.pid)
            write_self_record(c.parent, *c.pid, SELF_SESSION, c.written_ago);
        EXPECT_EQ(self_is_gone(SELF), c.gone);
    }

    // Starting a process as another user needs root and a 'nobody' account, and the rest is
    // skipped without them. The pid 1 cases above already take the alive-but-not-ours-to-signal
    // path.
    struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "another user's process needs root and a 'nobody' user (pid 1 stands for one above)";
    // A sleeping child run as nobody is the recorded parent. With written_ago 0 it predates the
    // record and is not gone. With 3600 it began after the record and is gone.
    testsupport::SleepingChild theirs("claude", nobody);
    for (const auto& [written_ago, gone] : {std::pair<std::int64_t, bool>{0, false}, {3600, true}}) {
        SCOPED_TRACE(gone ? "another user's process started after the record" : "another user's process");
        TempHome h;
        fs::create_directories(common::core::kivery::perch_dir(SELF));
        make_ready(SELF);
        write_self_record(theirs.pid(), PidValue::Numeric(dead), SELF_SESSION, written_ago);
        EXPECT_EQ(self_is_gone(SELF), gone);
    }
}

// The orphan fire is `_echo-commune --force` followed by the session uuid, the Self id and the
// Psyche id, in that order.
TEST(OrphanFire, ArgumentsRecordAndDispatch) {
    EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"),
              (Args{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                    "test-self-psyche"}));
    // Any value starting with '-' makes a "--" go in after --force, which gives 6 arguments
    // instead of 5. An empty string does not count as dashed. In every case the last three
    // arguments are the inputs, unchanged and in order.
    for (const Args& in : {Args{"u", "s", "p"}, Args{"--forward-to-self", "--forward-to-self", "--forward-to-self"},
                           Args{"", "", ""}, Args{"uuid", "self", "--forward-to-self"}}) {
        auto args = build_orphan_fire_args(in[0], in[1], in[2]);
        // A value that looks like an option comes after a "--".
        const bool dashed = std::ranges::any_of(in, [](const std::string& v) { return v.starts_with('-'); });
        ASSERT_EQ(args.size(), dashed ? 6u : 5u);
        EXPECT_EQ(args[0], "_echo-commune");
        EXPECT_EQ(args[1], "--force");
        if (dashed) {
            EXPECT_EQ(args[2], "--");
        }
        EXPECT_EQ(Args(args.end() - 3, args.end()), in);
    }

    // The return classification passes the boolean straight through.
    EXPECT_TRUE(classify_orphan_return(true));
    EXPECT_FALSE(classify_orphan_return(false));

    TempHome h;
    // A session uuid is read only from a parseable info.json with a non-empty session_id. A
    // missing file, an empty id and truncated JSON all give nullopt.
    EXPECT_EQ(read_self_session_uuid_from_info(SELF), std::nullopt) << "no info.json";
    write_self_record(std::nullopt, common::core::records::PidValue::Numeric(1), "");
    EXPECT_EQ(read_self_session_uuid_from_info(SELF), std::nullopt) << "empty session_id";
    write_file(common::core::kivery::info_file(SELF), "{\"zor_id\":");
    EXPECT_EQ(read_self_session_uuid_from_info(SELF), std::nullopt) << "no JSON";
    write_self_record(std::nullopt, common::core::records::PidValue::Numeric(1), "12345678-1234-1234-1234-123456789012");
    EXPECT_EQ(read_self_session_uuid_from_info(SELF), "12345678-1234-1234-1234-123456789012");

    // This uses the real child runner. A program that does not exist gives SpawnFailed. The shell
    // run exits 3 after writing 3 bytes to stdout and 2 to stderr, which gives Captured{3, 3, 2}.
    const auto run = live::wrapper::wrapper::default_seams().run_child;
    EXPECT_TRUE(std::holds_alternative<SpawnFailed>(dispatch_orphan_fire(run, h.root() / "no-such-zor", {"x"})));
    EXPECT_EQ(dispatch_orphan_fire(run, "/bin/sh", {"-c", "printf abc; printf de >&2; exit 3"}),
              DispatchOutcome(Captured{3, 3, 2}));
}

// In the world make_state builds, check_orphan returns false without running an echo, sleeping or
// writing to the log.
TEST(CheckOrphan, ALiveSelfCostsNothing) {
    TempHome h;
    World w;
    auto state = make_state(w);
    EXPECT_FALSE(state.check_orphan());
    EXPECT_TRUE(w.echo_specs.empty());
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_EQ(log_text(), "");
}

// With Self's pid dead, the sequence is: wait for the echo commune, sleep the 5 s grace, then
// queue one init-signoff envelope to the Psyche and nothing to Self. check_orphan returns true.
TEST(CheckOrphan, AGoneSelfGetsItsLastEchoCommuneThenTheSignoffAfterTheGrace) {
    TempHome h;
    make_ready(PSYCHE);
    make_self(dead_pid());
    World w;
    // The echo exits 1 with no output. A failed echo commune does not hold back the signoff.
    w.echo_run = [](const common::core::spawn::ChildSpec&) { return Answer{"", 1}; };
    auto state = make_state(w);
    // The echo commune runs before the grace period, and is waited for.
    w.on_sleep = [&](std::chrono::milliseconds) { EXPECT_EQ(w.echo_specs.size(), 1u); };
    EXPECT_TRUE(state.check_orphan());

    ASSERT_EQ(w.echo_specs.size(), 1u);
    EXPECT_EQ(w.echo_specs[0].program, state.exe.string());
    EXPECT_EQ(w.echo_specs[0].args, (Args{"_echo-commune", "--force", SELF_SESSION, SELF, PSYCHE}));
    EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>{5s});
    auto queued = spooled(PSYCHE);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(live::wrapper::classify::is_init_signoff_envelope(queued[0]));
    EXPECT_TRUE(contains(queued[0], ">Signoff initiated by Self</EVENT>")) << queued[0];
    EXPECT_TRUE(spooled(SELF).empty());
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit 960s)")) << log;
    EXPECT_EQ(w.echo_specs[0].time_limit, std::chrono::seconds(960)) << "the CLI's 15 minutes and one more";
    EXPECT_TRUE(contains(log, "[ECHO-FIRE] orphan-path: exit=1 stdout_bytes=0 stderr_bytes=0"));
    EXPECT_TRUE(contains(log, "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF"));
}

// The echo limit is the CLI run timeout plus 60 s. The default gives 900 + 60 = 960, and
// ZOR_CLI_RUN_TIMEOUT_S=30 gives 30 + 60 = 90.
TEST(CheckOrphan, ALastEchoCommuneThatOverrunsIsEndedAndTheSignoffStillGoes) {
    TempHome h;
    testsupport::EnvGuard env;
    env.set("ZOR_CLI_RUN_TIMEOUT_S", "30");
    make_ready(PSYCHE);
    make_self(dead_pid());
    World w;
    // The answer reports a timeout. The log names the process group as ended, and the signoff is
    // still queued.
    w.echo_run = [](const common::core::spawn::ChildSpec&) { return Answer{"", -1, true}; };
    auto state = make_state(w);
    EXPECT_TRUE(state.check_orphan());
    ASSERT_EQ(w.echo_specs.size(), 1u);
    EXPECT_EQ(w.echo_specs[0].time_limit, std::chrono::seconds(90));
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit 90s)")) << log;
    EXPECT_TRUE(contains(log, "[ECHO-FIRE] orphan-path: timed out after 90s: process group ended")) << log;
    ASSERT_EQ(spooled(PSYCHE).size(), 1u);
    EXPECT_TRUE(live::wrapper::classify::is_init_signoff_envelope(spooled(PSYCHE)[0]));
}

// The parent (this process) is alive, but there is no ready marker, so Self reads as gone and the
// echo runs. The marker appears during the grace sleep, so the second check finds Self back,
// check_orphan returns false and nothing is queued.
TEST(CheckOrphan, ASelfBackWithinTheGraceLeavesNoSignoff) {
    TempHome h;
    make_ready(PSYCHE);
    fs::create_directories(common::core::kivery::perch_dir(SELF));
    write_self_record(static_cast<std::uint32_t>(::getpid()), common::core::records::PidValue::Numeric(1));
    World w;
    w.on_sleep = [](std::chrono::milliseconds) { make_ready(SELF); };  // no ready marker until the grace
    auto state = make_state(w);
    EXPECT_FALSE(state.check_orphan());
    EXPECT_EQ(w.echo_specs.size(), 1u) << "the echo commune already ran";
    EXPECT_TRUE(spooled(PSYCHE).empty());
    EXPECT_TRUE(contains(log_text(), "Self parent recovered during grace period, continuing normally"));
}

// An empty or malformed session skips the echo commune but still returns true. With no ready
// Psyche nothing is delivered either.
TEST(CheckOrphan, WithoutAUsableSessionOrAReadyPsycheItStillStops) {
    for (const std::string session : {"", "not-a-session"}) {
        SCOPED_TRACE(session);
        TempHome h;
        make_self(dead_pid(), session);
        World w;
        auto state = make_state(w);
        EXPECT_TRUE(state.check_orphan());
        EXPECT_TRUE(w.echo_specs.empty());
        EXPECT_TRUE(contains(log_text(), "[ECHO-FIRE] orphan-path: ")) << log_text();
        EXPECT_TRUE(contains(log_text(), "skipping echo-commune"));
        EXPECT_TRUE(spooled(PSYCHE).empty()) << "no ready Psyche, nothing delivered";
    }
    TempHome h;
    make_self(dead_pid());
    World w;
    auto state = make_state(w);
    // The exe is pointed at a missing path and the real child runner replaces the fake one, so
    // posix_spawn itself fails. That failure is logged, and the orphan path still ends with true.
    state.exe = h.root() / "no-such-zor";
    auto seams = w.seams();
    seams.run_child = live::wrapper::wrapper::default_seams().run_child;
    state.seams = seams;
    EXPECT_TRUE(state.check_orphan());
    EXPECT_TRUE(contains(log_text(), "[ECHO-FIRE] orphan-path: spawn FAILED: posix_spawn failed")) << log_text();
}

// Self dies inside the second poll's callback. The orphan check at the start of the next pass
// catches it before a third poll, runs one echo, breaks the loop and lets cleanup remove the
// Psyche's ready marker.
TEST(CheckOrphan, RunsFirstInEveryPassAndEndsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "one")});
    w.polls.push_back({0, msg("bob", "two"), [] { make_self(dead_pid()); }});
    w.polls.push_back({0, msg("bob", "never read")});
    auto state = make_state(w);
    state.run();
    EXPECT_EQ(w.poll_specs.size(), 2u);
    EXPECT_EQ(w.resumes().size(), 2u);
    EXPECT_EQ(w.echo_specs.size(), 1u);
    EXPECT_TRUE(contains(log_text(), "orphan confirmed, breaking inner-poll loop"));
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file(PSYCHE))) << "cleanup ran";
}
