// The wrapper loop with its children replaced: scripted inner-poll outputs
// and a recording stand-in for the coding-agent CLI.
#include <deque>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session.hpp"
#include "live/signoff.hpp"
#include "live/status.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace live::wrapper::wrapper;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

// True when the child's explicit environment holds name with exactly this value; it dereferences
// s.env, so the spec must carry an environment list.
bool has_env(const common::core::spawn::ChildSpec& s, const std::string& name, const std::string& value) {
    for (const auto& [k, v] : *s.env)
        if (k == name && v == value)
            return true;
    return false;
}

// Matches on the name alone, whatever its value; the tests use it to show a variable was kept out
// of a child's environment.
bool has_name(const common::core::spawn::ChildSpec& s, const std::string& name) {
    for (const auto& kv : *s.env)
        if (kv.first == name)
            return true;
    return false;
}

}  // namespace

TEST(WrapperLoop, ColdStartPublishesItsSessionThenRunsInnerPollsOfSevenArguments) {
    TempHome h;
    // Set in the wrapper's own environment so the test can show it is stripped from the fresh
    // session and from resumes.
    h.env().set("ZOR_SESSION_ID", "self-session");
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, "PULSE_TRIGGER (x)\n"});
    // The poll after a run waits what is left of the period: no second passes here.
    w.clock_at = std::chrono::system_clock::now();
    auto state = make_state(w, false, 1200);
    // 120 serves the first inner poll only; the second poll goes back to the 1200 given to
    // make_state.
    state.next_pulse_override = 120;
    state.run();

    ASSERT_GE(w.cli_specs.size(), 1u);
    const auto& init = w.cli_specs[0];
    // The fresh session's command line has 14 arguments, with the new session id right after
    // --session-id.
    ASSERT_EQ(init.args.size(), 14u);
    EXPECT_EQ(init.args[1], "--session-id");
    EXPECT_EQ(init.args[2], state.session_uuid);
    EXPECT_TRUE(classify::is_uuid_shape(state.session_uuid));
    EXPECT_NE(init.input->find("[REPLY]"), std::string::npos) << "psyche.md goes on standard input";
    // The fresh session runs in the psyche directory.
    EXPECT_EQ(init.cwd, common::core::kivery::psyche_dir().string());
    EXPECT_FALSE(has_name(init, "ZOR_SESSION_ID"));
    EXPECT_EQ(init.program, "claude");

    auto published = live::wrapper::wrapper_state::read_wrapper_state(PSYCHE);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->session_uuid, state.session_uuid);
    // A cold start publishes generation 1.
    EXPECT_EQ(published->gen, 1u);

    // Two polls: the pulse's resume runs between them.
    ASSERT_EQ(w.poll_specs.size(), 2u);
    const std::vector<std::string> first{"poll", PSYCHE, "listen", "--psyche", "--pulse-interval", "120", "--once"};
    EXPECT_EQ(w.poll_specs[0].args, first);
    EXPECT_EQ(w.poll_specs[1].args[5], "1200") << "the override serves one poll only";
    EXPECT_EQ(w.poll_specs[0].program, state.exe.string());
    // Inner polls run the wrapper's own executable, marked with ZOR_UNDER_WRAPPER=1.
    EXPECT_TRUE(has_env(w.poll_specs[0], "ZOR_UNDER_WRAPPER", "1"));

    // The pulse reached a resume of that session, cwd the tracked store.
    auto resumes = w.resumes();
    ASSERT_GE(resumes.size(), 1u);
    EXPECT_EQ(resumes[0]->args[2], state.session_uuid);
    // A resume's input is a current-time line followed by the poll's output unchanged.
    EXPECT_TRUE(resumes[0]->input->starts_with("[Current time: "));
    EXPECT_NE(resumes[0]->input->find("]\nPULSE_TRIGGER (x)\n"), std::string::npos);
    EXPECT_FALSE(has_name(*resumes[0], "ZOR_SESSION_ID"));

    // The cold start writes no boot row: the starter does.
    for (const auto& row : wrapper_test::session_rows(SELF))
        EXPECT_NE(row.trigger, "boot");
    EXPECT_NE(log_text().find("wrapper started gen=1 session=t-psyche-1-00-00 handoff_hydrated=false"),
              std::string::npos);
}

TEST(WrapperLoop, RepliesGoToAValidSenderAndNotifiesToSelf) {
    TempHome h;
    make_ready(PSYCHE);
    make_perch("bob");
    World w;
    // Four polls in order: a perch that exists, an id holding a path separator, the Psyche itself,
    // then a pulse.
    w.polls.push_back({0, msg("bob", "hello psyche")});
    w.polls.push_back({0, msg("../evil", "who are you")});
    w.polls.push_back({0, msg(PSYCHE, "talking to myself")});
    w.polls.push_back({0, "PULSE_TRIGGER (x)\n"});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        if (s.args[1] == "--session-id")
            return Answer{"ready"};
        if (s.input->find("hello psyche") != std::string::npos)
            return Answer{"[REPLY]\nhi bob\n[/REPLY]\n[NOTIFY]\nbob said hello\n[/NOTIFY]\n[ODD]\nx\n[/ODD]"};
        if (s.input->find("who are you") != std::string::npos)
            return Answer{"[REPLY]\nnot telling\n[/REPLY]"};
        if (s.input->find("talking to myself") != std::string::npos)
            return Answer{"[REPLY]\nno echo\n[/REPLY]"};
        return Answer{"[REPLY]\npulse note\n[/REPLY]"};
    };
    auto state = make_state(w);
    state.run();

    EXPECT_EQ(wrapper_test::spooled("bob"), std::vector<std::string>{"hi bob"});
    // An invalid sender id, or the Psyche itself, never becomes a delivery target;
    // the reply goes to Self.
    EXPECT_EQ(wrapper_test::spooled(SELF),
              (std::vector<std::string>{"bob said hello", "not telling", "no echo", "pulse note"}));
    EXPECT_TRUE(wrapper_test::spooled(PSYCHE).empty());
    // The invalid id never becomes a path: no spool is made for it.
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("../evil") / "spool.db"));
    const std::string log = log_text();
    // Logged lengths count the marker body: "hi bob" is 6 chars, "bob said hello" 14.
    EXPECT_NE(log.find("[MARKER] REPLY to bob: 6 chars"), std::string::npos) << log;
    EXPECT_NE(log.find("[MARKER] NOTIFY to t: 14 chars"), std::string::npos);
    EXPECT_NE(log.find("[MARKER] unknown marker type: ODD"), std::string::npos);

    auto rows = wrapper_test::session_rows(SELF);
    // Only the pulse's run leaves a session row; message runs do not.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trigger, "pulse");
    EXPECT_EQ(rows[0].session_uuid, state.session_uuid);
    // The end: ready gone, the perch soft-stopped.
    EXPECT_NE(log.find("cleanup:"), std::string::npos);
}

TEST(WrapperLoop, InitSignoffMakesOneFinalRunAndEndsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // The final commune "night" travels inside the signoff envelope.
    const std::string signoff =
        live::signoff::compose_init_signoff_payload("ts", common::tracked::stamp::Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}, std::string("night"));
    w.polls.push_back({0, signoff + "\n"});
    w.polls.push_back({0, msg("bob", "never read")});
    w.cli = [](const common::core::spawn::ChildSpec&) { return Answer{"[REPLY]\nbye\n[/REPLY]"}; };
    auto state = make_state(w);
    state.run();

    auto resumes = w.resumes();
    ASSERT_EQ(resumes.size(), 1u);
    // The final run's input carries the commune after a "FINAL COMMUNE:<br>" prefix.
    EXPECT_NE(resumes[0]->input->find("FINAL COMMUNE:<br>night"), std::string::npos);
    // Consumed polls leave the script, so the one still there was never asked for.
    EXPECT_EQ(w.polls.size(), 1u) << "no poll after the final run";
    EXPECT_TRUE(wrapper_test::spooled(SELF).empty()) << "the final run's markers are not routed";
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file(PSYCHE)));
    const std::string log = log_text();
    EXPECT_NE(log.find("INIT_SIGNOFF detected, firing final context save"), std::string::npos);
    EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
}

TEST(WrapperLoop, ThirdEmptyPollInARowEndsTheLoopButAMessageResetsTheCount) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // Each poll exits 1. Trace: "" and " \n" are empty runs 1 and 2, the pulse resets the count,
    // then "", "\n", "" reach 3/3 and end the loop after the sixth poll.
    for (const auto& out : {"", " \n", "PULSE_TRIGGER (x)\n", "", "\n", ""})
        w.polls.push_back({1, out});
    w.polls.push_back({0, "PULSE_TRIGGER (never)\n"});
    auto state = make_state(w);
    state.run();
    EXPECT_EQ(w.poll_specs.size(), 6u);
    // The perch directory itself stays; cleanup removes only the ready file.
    EXPECT_TRUE(fs::exists(common::core::kivery::perch_dir(PSYCHE)));
    const std::string log = log_text();
    EXPECT_NE(log.find("consecutive_empty=2/3"), std::string::npos);
    EXPECT_NE(log.find("poll returned empty stdout too many times in a row, exiting loop as safety backstop"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file(PSYCHE))) << "cleanup soft-stops the perch";
}

TEST(WrapperLoop, ReadyGoneAfterAnEmptyPollEndsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // The third field runs alongside this poll; deleting the ready file ends the loop at the first
    // empty poll, without waiting for three.
    w.polls.push_back({0, "", [] { fs::remove(common::core::kivery::ready_file(PSYCHE)); }});
    w.polls.push_back({0, "PULSE_TRIGGER (never)\n"});
    auto state = make_state(w);
    state.run();
    EXPECT_EQ(w.poll_specs.size(), 1u);
    EXPECT_NE(log_text().find("ready file gone after empty poll, exiting"), std::string::npos);
}

TEST(WrapperLoop, DeferExitWithoutTargetCarriesOnAndAFailedPollSpawnEndsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // Exit 2 with no output is a hand-off deferral; with no newer build found the loop carries on.
    w.polls.push_back({2, ""});
    w.polls.push_back({0, msg("bob", "after defer")});
    auto seams = w.seams();
    int polls_seen = 0;
    auto inner = seams.run_child;
    // Wraps the World's runner so the third inner poll fails to start with ENOENT; every other
    // child still goes through World.
    seams.run_child = [&](const common::core::spawn::ChildSpec& s)
        -> std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError> {
        if (s.args[0] == "poll" && ++polls_seen == 3)
            return std::unexpected(
                common::core::spawn::ChildError{common::core::spawn::ChildFailure::Start, ENOENT});
        return inner(s);
    };
    make_self();
    WrapperState state(SELF, 1200, 1, "n", false, seams);
    state.run();
    EXPECT_EQ(polls_seen, 3);
    // Only the message after the deferral reached a resume.
    EXPECT_EQ(w.resumes().size(), 1u);
    const std::string log = log_text();
    EXPECT_NE(log.find("poll signaled HANDOFF_DEFER (exit=2)"), std::string::npos);
    EXPECT_NE(log.find("handoff_available now None"), std::string::npos);
    EXPECT_NE(log.find("poll spawn FAILED: posix_spawn failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file(PSYCHE)));
}

TEST(WrapperLoop, OnlyAHandOffSuccessorResumesTheSessionInTheStateFile) {
    const std::string old_uuid = "11111111-2222-3333-4444-555555555555";
    for (bool successor : {false, true}) {
        SCOPED_TRACE(successor);
        TempHome h;
        make_ready(PSYCHE);
        // Launched an hour ago, well inside the daily refresh window.
        const std::int64_t launched = common::core::time::now_epoch_secs() - 3600;
        ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state(PSYCHE, {old_uuid, 7, launched}));
        World w;
        w.polls.push_back({0, msg("bob", "hi")});
        // The second argument marks a hand-off successor; only then is the state file's session
        // taken over.
        auto state = make_state(w, successor);
        EXPECT_EQ(state.hydrated_from_handoff, successor);
        state.run();
        // A successor starts no fresh session; a non-successor starts one.
        EXPECT_EQ(w.fresh_sessions(), successor ? 0u : 1u);
        auto resumes = w.resumes();
        ASSERT_EQ(resumes.size(), 1u);
        if (successor) {
            EXPECT_EQ(resumes[0]->args[2], old_uuid);
            EXPECT_EQ(state.gen, 7u);
            // The successor leaves the state file as it found it: same session, generation 7, same
            // launch time.
            EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state(PSYCHE),
                      (live::wrapper::wrapper_state::WrapperHandoffState{old_uuid, 7, launched}));
            EXPECT_NE(log_text().find("HANDOFF: skipping init_session"), std::string::npos);
        } else {
            EXPECT_NE(resumes[0]->args[2], old_uuid);
            // A cold start overwrites the state file with the session it made.
            EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state(PSYCHE)->session_uuid, resumes[0]->args[2]);
        }
    }
}

TEST(WrapperLoop, AHandOffStateWithoutAUuidSessionStartsCold) {
    TempHome h;
    make_ready(PSYCHE);
    // "--help" is not UUID-shaped, so even a successor refuses this state and starts cold.
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state(PSYCHE, {"--help", 2, 0}));
    World w;
    auto state = make_state(w, true);
    EXPECT_FALSE(state.hydrated_from_handoff);
    state.run();
    EXPECT_EQ(w.fresh_sessions(), 1u);
}

TEST(WrapperLoop, DailyRefreshStartsAFreshSessionAndWritesItsBootRow) {
    TempHome h;
    make_ready(PSYCHE);
    // A successor whose session was launched a day and a minute ago.
    const std::string old_uuid = "11111111-2222-3333-4444-555555555555";
    // 86400 s plus 60 puts the launch just past a day, so the first run triggers the refresh.
    const std::int64_t launched = common::core::time::now_epoch_secs() - 86400 - 60;
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state(PSYCHE, {old_uuid, 2, launched}));
    World w;
    w.polls.push_back({0, msg("bob", "one")});
    w.polls.push_back({0, msg("bob", "two")});
    auto state = make_state(w, true);
    ASSERT_TRUE(state.hydrated_from_handoff);
    state.run();
    ASSERT_EQ(w.fresh_sessions(), 1u);
    auto resumes = w.resumes();
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_NE(resumes[0]->args[2], old_uuid);
    // The refresh's fresh session is reused by the second message; the refresh happens once.
    EXPECT_EQ(resumes[0]->args[2], resumes[1]->args[2]) << "one refresh only";
    EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state(PSYCHE)->session_uuid, resumes[0]->args[2]);
    auto rows = wrapper_test::session_rows(SELF);
    bool boot = false;
    for (const auto& r : rows)
        boot = boot || (r.trigger == "boot" && r.session_uuid == resumes[0]->args[2]);
    EXPECT_TRUE(boot);
    EXPECT_NE(log_text().find("24h daily refresh"), std::string::npos);
}

TEST(WrapperLoop, PulseRecoverySwitchesToTheFallbackLauncherOnlyAfterItAnswers) {
    TempHome h;
    make_ready(PSYCHE);
    make_perch("bob");
    World w;
    w.polls.push_back({0, "PULSE_TRIGGER (1)\n"});
    w.polls.push_back({0, msg("bob", "later")});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        // Only resumes through ccs answer; claude resumes fail with exit 1 and no output, and the
        // fresh session answers "ready".
        if (s.program == "ccs" && s.args[1] == "--resume")
            return Answer{"[REPLY]\nvia ccs\n[/REPLY]"};
        if (s.args[1] == "--resume")
            return Answer{"", 1};
        return Answer{"ready"};
    };
    auto state = make_state(w);
    state.run();
    // The fallback launcher sticks once it has answered.
    EXPECT_EQ(state.cli_binary, "ccs");
    std::vector<std::string> programs;
    for (auto* s : w.resumes())
        programs.push_back(s->program);
    // pulse, tier-1 retry, tier-2 through ccs; the next message stays on ccs.
    EXPECT_EQ(programs, (std::vector<std::string>{"claude", "claude", "ccs", "ccs"}));
    // Bob's reply comes from the message's own run on ccs.
    EXPECT_EQ(wrapper_test::spooled("bob"), std::vector<std::string>{"via ccs"});
    EXPECT_TRUE(wrapper_test::spooled(SELF).empty()) << "a recovery's answer is not routed";
}

TEST(WrapperLoop, PulseRecoveryEndsWithAFreshSessionWhenNoLauncherAnswers) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, "PULSE_TRIGGER (1)\n"});
    w.polls.push_back({0, msg("bob", "plain message gets no recovery")});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        // Every resume fails with exit 1; only the fresh sessions answer.
        return s.args[1] == "--resume" ? Answer{"oops", 1} : Answer{"ok"};
    };
    auto state = make_state(w);
    state.run();
    EXPECT_EQ(state.cli_binary, "claude");
    // Two fresh sessions: the cold start, and the one that ends the failed recovery.
    EXPECT_EQ(w.fresh_sessions(), 2u);
    // pulse, retry, ccs, after the fresh session; then the message, with
    // its retries.
    EXPECT_EQ(w.resumes().size(), 4u + 1u + MAX_RUN_RETRIES);
    EXPECT_NE(log_text().find("[RECOVERY] no tier answered"), std::string::npos);
}

TEST(WrapperLoop, MissingCliIsNoAnswerAndTheFinalRunStillEndsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "anyone?")});
    w.polls.push_back({0, "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n"});
    auto state = make_state(w);
    state.cli_binary = "missing";
    // With these two set, no fresh session is attempted through the missing binary.
    state.hydrated_from_handoff = true;  // skip the fresh session
    state.session_uuid = "11111111-2222-3333-4444-555555555555";
    state.run();
    const std::string log = log_text();
    EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
    // A binary that cannot start logs no resume exit line and routes nothing.
    EXPECT_EQ(log.find("[PSYCHE] resume (exit="), std::string::npos) << log;
    EXPECT_TRUE(wrapper_test::spooled("bob").empty());
}

TEST(WrapperDrain, MarksOnlyZorsOwnInitSignoffsDelivered) {
    using common::msg::protocol::Origin;
    TempHome h;
    World w;
    auto state = make_state(w);
    const auto root = common::core::kivery::kivery_dir();
    // On an empty spool nothing is discarded and nothing is logged.
    state.drain_stale_init_signoffs();
    EXPECT_TRUE(wrapper_test::spooled(PSYCHE).empty());
    EXPECT_EQ(log_text().find("discarded"), std::string::npos);

    struct Row {
        std::string from, body;
        Origin origin;
    };
    const std::vector<Row> rows{
        {"", "<EVENT type=\"echo_commune\">one</EVENT>", Origin::Zor},
        {"", "<EVENT type=\"init_signoff\" timestamp=\"a\">Signoff initiated by Self</EVENT>", Origin::Zor},
        // An agent's message that quotes the envelope, queued while the
        // wrapper was down or handed back after a kill: it is no signoff.
        {"bob", "the log showed <EVENT type=\"init_signoff\" timestamp=\"x\"> yesterday, why?", Origin::Agent},
        {PSYCHE, "<EVENT type=\"init_signoff\" timestamp=\"b\">Signoff initiated by Self</EVENT>", Origin::Zor},
        {"bob", "<EVENT type=\"init_signoff\" timestamp=\"c\">x</EVENT>", Origin::Agent},
        {"", "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"c\">x</EVENT>", Origin::Zor},
    };
    for (const auto& r : rows)
        ASSERT_TRUE(common::msg::spool::spool_message(PSYCHE, r.from, r.body, root, r.origin));
    state.drain_stale_init_signoffs();
    // Trace: rows 1, 3 and 5 go, zor-origin signoffs whatever the sender and with the type in
    // either case; the commune and both agent rows stay, giving "discarded 3".
    EXPECT_EQ(wrapper_test::spooled(PSYCHE), (std::vector<std::string>{rows[0].body, rows[2].body, rows[4].body}));
    EXPECT_NE(log_text().find("discarded 3 stale INIT_SIGNOFF(s) from spool for t-psyche"), std::string::npos);
}

// `live stop` during the final run of a signoff: the final commune the
// Psyche never took in goes back, and the next start runs it as a commune
// instead of discarding it as a stale signoff (or ending on it).
TEST(WrapperLoop, AFinalRunCutShortByAStopLeavesItsFinalCommuneToTheNextStart) {
    TempHome h;
    make_ready(PSYCHE);
    const std::string envelope = live::signoff::compose_init_signoff_payload(
        "ts", common::tracked::stamp::Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt},
        std::string("remember the release"));
    World w;
    w.polls.push_back({0, envelope + "\n"});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        if (s.input && s.input->find("remember the release") != std::string::npos) {
            // stop_requested is process-wide; exit -1 stands for a run ended by the stop's signal.
            stop_requested.store(true);  // the stop's signal ends the run
            return Answer{"", -1};
        }
        return Answer{"ready"};
    };
    // Clears the flag on every way out, ASSERT failures included, so no later test starts with a
    // stop pending.
    struct ClearStop {
        ~ClearStop() { stop_requested.store(false); }
    } clear;
    auto state = make_state(w);
    state.run();
    stop_requested.store(false);
    const std::string log = log_text();
    EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("[RUN] final run did not finish (exit=-1): signoff put back"), std::string::npos) << log;
    // The envelope goes back to the Psyche's spool unchanged.
    ASSERT_EQ(wrapper_test::spooled(PSYCHE), std::vector<std::string>{envelope});

    World next;
    auto restarted = make_state(next);
    // A fresh wrapper's drain turns the put-back signoff into a commune with the same timestamp
    // and text, not a discard.
    restarted.drain_stale_init_signoffs();
    const std::string commune = *live::signoff::final_commune_as_commune(envelope);
    EXPECT_TRUE(commune.starts_with("<EVENT type=\"commune\" timestamp=\"ts\""));
    EXPECT_NE(commune.find("FINAL COMMUNE:<br>remember the release</EVENT>"), std::string::npos);
    EXPECT_EQ(wrapper_test::spooled(PSYCHE), std::vector<std::string>{commune});
    // The rewritten event no longer classifies as a signoff, so later drains keep it.
    EXPECT_FALSE(classify::is_init_signoff_envelope(commune));
    // A signoff without a final commune leaves nothing to carry over.
    EXPECT_FALSE(live::signoff::final_commune_as_commune(live::signoff::compose_init_signoff_payload(
        "ts", common::tracked::stamp::Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}, std::nullopt)));
}

TEST(WrapperBoot, SealsUnderTheGenerationTheStatusNamesAtBoot) {
    TempHome h;
    const std::string a = "aaaaaaaa-1111-2222-3333-444455556666";
    const std::string b = "bbbbbbbb-1111-2222-3333-444455556666";
    // Generation 2 is current at the first boot, 3 at the second.
    ASSERT_TRUE(live::status::write_psyche_status(SELF, {2, "n", "t"}));
    WrapperState::emit_inwrapper_boot(SELF, a);
    ASSERT_TRUE(live::status::write_psyche_status(SELF, {3, "n", "t"}));
    WrapperState::emit_inwrapper_boot(SELF, b);

    const auto worktree = common::core::kivery::agent_worktree_path(SELF);
    auto rows = common::tracked::session::parse_session_lines(read_file(worktree / "sessions.log").value_or(""));
    // The second boot committed the log holding the first boot's row and left only its own row in
    // the working file.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, b);
    EXPECT_EQ(rows[0].trigger, "boot");
    auto sealed = testsupport::run_process({"git", "-C", worktree.string(), "show", "HEAD:sessions.log"});
    auto subject = testsupport::run_process({"git", "-C", worktree.string(), "log", "-1", "--format=%s"});
    // The seal is named by the generation the status showed at that boot, 3, not by the one
    // before.
    EXPECT_EQ(subject.out, "sessions: t seal gen 3\n");
    EXPECT_NE(sealed.out.find(a), std::string::npos) << sealed.out;
}

TEST(WrapperResume, AnyOutputIsAnAnswerWithItsExitCodeAndAPulseRow) {
    struct Case {
        std::string program, out;
        int exit_code;
        std::optional<std::string> response;
        std::int32_t reported;
        bool pulse_row;
        bool timed_out = false;
    };
    // A JSON result flagged is_error is the CLI's own complaint.
    const std::string credit_error = R"({"type":"result","is_error":true,"result":"Credit balance is too low"})";
    const Case cases[] = {
        {"claude", " ", 0, "", 0, true},
        {"claude", "", 0, std::nullopt, 0, false},
        {"claude", "the answer\n", 1, "the answer", 1, true},
        {"missing", "", 0, std::nullopt, -1, false},
        // The CLI's complaint is no answer, and no run that worked, whatever its exit code.
        {"claude", credit_error, 0, std::nullopt, -1, false},
        {"claude", credit_error, 1, std::nullopt, 1, false},
        {"claude", R"({"result":"fine","is_error":false})", 0, "fine", 0, true},
        // Ended at its time limit: failed, whatever it had printed.
        {"claude", "", -1, std::nullopt, -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out + "/" + std::to_string(c.exit_code) + "/" + c.program);
        TempHome h;
        World w;
        w.cli = [&](const common::core::spawn::ChildSpec&) { return Answer{c.out, c.exit_code, c.timed_out}; };
        auto state = make_state(w);
        // A session id is set so the resume runs without a fresh session first.
        state.session_uuid = "11111111-2222-3333-4444-555555555555";
        state.cli_binary = c.program;
        auto outcome = state.resume_session_with_exit("hello");
        EXPECT_EQ(outcome.response, c.response);
        EXPECT_EQ(outcome.exit_code, c.reported);
        // Whether a pulse row was written shows as whether sessions.log exists.
        const bool row = fs::exists(common::core::kivery::agent_worktree_path(SELF) / "sessions.log");
        EXPECT_EQ(row, c.pulse_row);
        ASSERT_EQ(w.cli_specs.size(), 1u);
        // Without pending pulses the input is the time line and the message, nothing after.
        const std::regex input(R"(\[Current time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\]\nhello)");
        EXPECT_TRUE(std::regex_match(*w.cli_specs[0].input, input)) << *w.cli_specs[0].input;
        // Every CLI run is given a 900 s time limit.
        EXPECT_EQ(w.cli_specs[0].time_limit, std::chrono::seconds(900)) << "every CLI run has its limit";
        if (c.timed_out) {
            EXPECT_TRUE(contains(log_text(), "[PSYCHE] resume timed out after 900s: process group ended, run failed"))
                << log_text();
        }
        if (c.out == credit_error) {
            EXPECT_TRUE(contains(log_text(), ") reported an error:\n>>>  Credit balance is too low\n")) << log_text();
        }
    }
}

// With the real spawner and the stand-in CLI: a 200 MB answer keeps 16 MiB,
// counts the rest and logs a capped block; a run past its limit is ended
// with its process group and comes back as a failed run.
TEST(WrapperResume, BoundsOfARealRunTheOutputCapAndTheTimeLimit) {
    TempHome h;
    testsupport::FakeClaude fake(h.root());
    const std::string head = "[REPLY]big[/REPLY]\n";
    // 200 MiB after the 19-byte head: 16 MiB is kept and 19 + 209715200 − 16777216 = 192938003
    // bytes are reported dropped.
    const std::uint64_t fill = 200ull << 20;
    fake.script({{.match_stdin = "huge", .out = head, .fill = fill},
                 {.match_stdin = "slow", .out = "too late", .delay_ms = 120000}});
    WrapperState state(SELF, 1200, 0, "t-psyche-0-00-00", false);
    state.session_uuid = "11111111-2222-3333-4444-555555555555";

    auto big = state.resume_session_with_exit("huge");
    ASSERT_TRUE(big.response);
    EXPECT_EQ(big.exit_code, 0);
    // The kept answer is exactly 16 MiB and begins with the head.
    EXPECT_EQ(big.response->size(), 16u << 20);
    EXPECT_TRUE(big.response->starts_with(head));
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, fmt::format("[PSYCHE] resume output over the cap: kept {} bytes of stdout ({} dropped)",
                                          16u << 20, head.size() + fill - (16u << 20))))
        << log.substr(0, 2000);
    EXPECT_TRUE(contains(log, fmt::format(">>>  ... ({} more bytes not logged)\n",
                                          (16u << 20) - lifecycle::LOG_BLOCK_CAP_BYTES)));
    // The log block is cut at LOG_BLOCK_CAP_BYTES; the rest of the 16 MiB is only counted.
    EXPECT_LT(log.size(), 2u * lifecycle::LOG_BLOCK_CAP_BYTES) << "the log block is capped too";

    EnvGuard env;
    env.set("ZOR_CLI_RUN_TIMEOUT_S", "1");
    const auto start = std::chrono::steady_clock::now();
    auto slow = state.resume_session_with_exit("slow");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(slow.response, std::nullopt);
    EXPECT_EQ(slow.exit_code, -1);
    EXPECT_TRUE(contains(log_text(), "[PSYCHE] resume timed out after 1s: process group ended, run failed"));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    bool gone = false;
    // Polls for up to 10 s (500 × 20 ms); signal 0 only checks whether the pid still exists.
    for (int i = 0; i < 500 && !gone; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        gone = ::kill(static_cast<pid_t>(calls[1].pid), 0) != 0;
    EXPECT_TRUE(gone) << "the stand-in outlived its limit";
}
