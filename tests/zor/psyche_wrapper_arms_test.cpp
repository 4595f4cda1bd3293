// The built zor end to end against the stand-in coding-agent CLI: a forced
// echo commune whose brief comes back to the Psyche, the last echo commune
// and signoff of an orphaned Psyche, and the hand-off to a newer executable
// that keeps the Psyche's session.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/tracked/repo.hpp"
#include "live/start.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"
#include "zor/hooks/prior_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeCall;
using testsupport::FakeClaude;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::result_line;
using testsupport::TempHome;
using testsupport::write_file;
using wrapper_test::contains;
using wrapper_test::eventually;
using wrapper_test::processes_with_arg;
using wrapper_test::spooled;
using wrapper_test::StopOnExit;
using wrapper_test::calls_with_input;
using wrapper_test::wrapper_log;

namespace {

// Self's session id: it names the planted transcript file, the `prior_session` in the fire
// requests and the argument checked in the wrapper log.
constexpr const char* SELF_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::int64_t CURSOR = 1713600000;  // before the lines of echo_window.jsonl worth keeping

// Self's transcript of SELF_UUID where the CLI keeps it for `cwd`, and the
// commune cursor before it.
void give_self_a_transcript(const std::string& self, const fs::path& cwd) {
    // The transcript goes where the CLI keeps it: the projects root, then the encoded cwd, then
    // `<uuid>.jsonl`. `.value()` throws if no projects root is known.
    write_file(common::tracked::repo::claude_projects_root().value() / common::tracked::repo::encode_project_path(cwd) /
                   (std::string(SELF_UUID) + ".jsonl"),
               *read_file(fs::path(ZOR_TEST_SOURCE_DIR) / "fixtures" / "transcripts" / "echo_window.jsonl"));
    // Storing the cursor makes the echo commune read only the transcript lines after it.
    common::core::kivery::write_last_commune_epoch(self, CURSOR);
}

}  // namespace

// Starts the Psyche for "fire" and gives Self a transcript. An agent then sends the exact fire
// request as text, and that must reach the CLI as an ordinary message. Only the hook's dispatch
// runs the summariser, and its brief goes both to the Psyche's session and to Self's spool.
TEST(WrapperArmsBinary, ZorsOwnRequestFiresAForcedEchoCommuneAnAgentsIsAMessage) {
    TempHome h;
    FakeClaude fake(h.root());
    // The `--session-id` call creates the Psyche's session. Calls with `--no-session-persistence`
    // are the summariser and return the commune. Every other call falls through to the default
    // response "noted".
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_args = {"--no-session-persistence"},
                  .out = result_line("<commune>Self fixed the parser.</commune>")}},
                testsupport::FakeResponse{.out = "noted"});
    // It is declared before the start, so it is destroyed on every exit from the test, including
    // the early return of a failed ASSERT.
    StopOnExit stop_guard{"fire"};
    ASSERT_EQ(run_zor({"live", "start", "fire", "--period", "600"}).exit_code, 0);
    give_self_a_transcript("fire", h.work());

    // An agent's text naming Self's session is an ordinary message: no summariser.
    const std::string request = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + SELF_UUID +
                                " forward_to_self=true source=clear";
    ASSERT_EQ(run_zor({"send", "fire-psyche", "bob"}, {.stdin_text = request}).exit_code, 0);
    // Waiting until bob's text reaches the CLI, wrapped with `from="bob"`, proves the wrapper
    // handled the message before the next line checks that no summariser ran.
    ASSERT_TRUE(eventually([&] { return !calls_with_input(fake, "from=\"bob\">" + request).empty(); }))
        << wrapper_log("fire");
    EXPECT_FALSE(wrapper_test::call_with(fake, "--no-session-persistence")) << "an agent fired an echo commune";

    // The session-start hook's own request fires it.
    zor::hooks::prior_session::dispatch_fire_echo_commune("fire", SELF_UUID, "clear");
    // The brief's closing text in a later input shows the summariser ran and its output was fed
    // back to the Psyche.
    ASSERT_TRUE(eventually([&] { return !calls_with_input(fake, "Self fixed the parser.</EVENT>").empty(); }))
        << wrapper_log("fire");

    auto summariser = wrapper_test::call_with(fake, "--no-session-persistence");
    ASSERT_TRUE(summariser);
    // The summariser run is marked by `ZOR_ECHO_COMMUNE=1` in its environment.
    EXPECT_EQ(summariser->env_var("ZOR_ECHO_COMMUNE"), "1");
    // The brief came back to the Psyche as its own envelope, fed to its session.
    const auto fed = calls_with_input(fake, "Self fixed the parser.</EVENT>");
    ASSERT_EQ(fed.size(), 1u);
    const auto state = live::wrapper::wrapper_state::read_wrapper_state("fire-psyche");
    ASSERT_TRUE(state);
    // The brief is fed with `--resume` on the session recorded in the wrapper state, not in a new
    // session.
    EXPECT_EQ(fed[0].arg_after("--resume"), state->session_uuid);
    EXPECT_TRUE(contains(*fed[0].input, "<EVENT type=\"echo_commune\" from=\"fire-psyche\"")) << *fed[0].input;
    EXPECT_TRUE(contains(*fed[0].input, ">Self fixed the parser.</EVENT>"));
    // The single call carrying the request text is bob's message; the hook's dispatch produced
    // none.
    EXPECT_EQ(calls_with_input(fake, "FIRE_ECHO_COMMUNE_NOW").size(), 1u) << "zor's own request never reached the CLI";
    // The spool for "fire", Self and not the Psyche, receives the forwarded brief.
    ASSERT_TRUE(eventually([] { return !spooled("fire").empty(); }));
    EXPECT_TRUE(contains(spooled("fire")[0], ">Self fixed the parser.</EVENT>")) << "forwarded to Self";
    // The log line shows the arguments the wrapper ran: the force and forward flags, Self's
    // session id, then Self's name and the Psyche's name.
    EXPECT_TRUE(contains(wrapper_log("fire"), std::string("_echo-commune --force --forward-to-self ") + SELF_UUID +
                                                 " fire fire-psyche"));
}

// A `sleep` child stands as Self's session process in the perch record. Once it is killed, the
// next pass of the wrapper finds Self gone. It then runs one last echo commune, queues the brief
// and a signoff for the Psyche and exits.
TEST(WrapperArmsBinary, AnOrphanedPsycheGetsSelfsLastEchoCommuneAndItsSignoff) {
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_args = {"--no-session-persistence"},
                  .out = result_line("<commune>Self's last stretch.</commune>")}},
                testsupport::FakeResponse{.out = "noted"});
    StopOnExit stop_guard{"orph"};
    // Self's session is a process of ours that we end below.
    pid_t session = ::fork();
    if (session == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(session, 0);
    wrapper_test::make_ready("orph");
    // The record names the child's pid and SELF_UUID, marks the state live and sets the cwd to the
    // work directory whose transcript was planted.
    write_file(common::core::kivery::info_file("orph"),
               common::core::records::to_json(common::core::records::InfoJson::make(
                   "orph", "listen", static_cast<std::uint32_t>(session), SELF_UUID, common::core::records::PerchState::Live,
                   static_cast<std::uint32_t>(session), h.work().string())));
    give_self_a_transcript("orph", h.work());
    ASSERT_EQ(run_zor({"live", "start", "orph", "--period", "600"}).exit_code, 0);
    const auto wrapper = live::wrapper::launch::running_wrapper("orph");
    ASSERT_TRUE(wrapper);

    ::kill(session, SIGKILL);
    ::waitpid(session, nullptr, 0);
    // A message ends the wrapper's current pass; the next one finds Self gone.
    ASSERT_EQ(run_zor({"send", "orph-psyche", "bob"}, {.stdin_text = "are you there"}).exit_code, 0);
    // The wrapper must end by itself within 60 s; no stop command is sent.
    ASSERT_TRUE(eventually([] { return processes_with_arg("_psyche-wrapper", "orph").empty(); }, 60s))
        << wrapper_log("orph");

    const std::string log = wrapper_log("orph");
    EXPECT_TRUE(contains(log, "[ECHO-FIRE] orphan-path: exit=0 ")) << log;
    EXPECT_TRUE(contains(log, "orphan confirmed, breaking inner-poll loop"));
    // Exactly two envelopes are queued for the Psyche: the brief first, then the init signoff.
    auto queued = spooled("orph-psyche");
    ASSERT_EQ(queued.size(), 2u) << log;
    EXPECT_TRUE(contains(queued[0], ">Self's last stretch.</EVENT>")) << queued[0];
    EXPECT_TRUE(live::wrapper::classify::is_init_signoff_envelope(queued[1])) << queued[1];
    EXPECT_TRUE(spooled("orph").empty()) << "Self is gone: nothing is forwarded to it";
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("orph-psyche")));
}

// A newer build is installed after the start. The next pass replaces the wrapper with one running
// that build, which resumes the same Psyche session and answers both the message sent before the
// switch and the one sent after it.
TEST(WrapperArmsBinary, AHandOffToANewerExecutableKeepsThePsychesSession) {
    TempHome h;
    FakeClaude fake(h.root());
    // Each reply sits inside a REPLY block, and only the text between the markers is spooled to
    // bob, giving "one" and "two".
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "before", .out = "[REPLY]\none\n[/REPLY]"},
                 {.match_stdin = "after", .out = "[REPLY]\ntwo\n[/REPLY]"}});
    StopOnExit stop_guard{"hand"};
    ASSERT_EQ(run_zor({"live", "start", "hand", "--period", "600"}).exit_code, 0);
    const auto first = live::wrapper::launch::running_wrapper("hand");
    const auto session = live::wrapper::wrapper_state::read_wrapper_state("hand-psyche");
    ASSERT_TRUE(first && session);

    const fs::path newer = wrapper_test::install_newer_build(h.root());
    // The probe must return the installed build's path before any message is sent, or no hand-off
    // can happen.
    ASSERT_EQ(live::wrapper::handoff::handoff_available(), newer) << "the probe must see the newer build";

    // The message ends the pass; the next pass hands off.
    wrapper_test::make_perch("bob");  // a reply goes only to a perch
    ASSERT_EQ(run_zor({"send", "hand-psyche", "bob"}, {.stdin_text = "before"}).exit_code, 0);
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(eventually([&] {
        successor = live::wrapper::launch::running_wrapper("hand");
        return successor && *successor != *first;
    })) << wrapper_log("hand");
    // The `/proc/<pid>/exe` link shows which executable the successor process is running.
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*successor) / "exe"), newer);
    ASSERT_TRUE(eventually([&] { return processes_with_arg("_psyche-wrapper", "hand").size() == 1; }, 10s))
        << "the predecessor ended";
    EXPECT_TRUE(eventually([] { return contains(wrapper_log("hand"), "handoff_hydrated=true"); }, 10s))
        << wrapper_log("hand");

    ASSERT_EQ(run_zor({"send", "hand-psyche", "bob"}, {.stdin_text = "after"}).exit_code, 0);
    ASSERT_TRUE(eventually([] { return spooled("bob").size() == 2; })) << wrapper_log("hand");
    EXPECT_EQ(spooled("bob"), (std::vector<std::string>{"one", "two"}));
    const auto after = calls_with_input(fake, "after");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].arg_after("--resume"), session->session_uuid) << "the successor resumed the same session";
    // An empty needle matches every input, so three calls means one session creation plus the two
    // messages: the successor created no session of its own.
    EXPECT_EQ(calls_with_input(fake, "").size(), 3u) << "one fresh session only";
    EXPECT_EQ(live::wrapper::wrapper_state::read_wrapper_state("hand-psyche")->session_uuid, session->session_uuid);

    // The stop must name the successor's pid, showing it is now the recorded wrapper.
    EXPECT_TRUE(run_zor({"live", "stop", "hand"}).out.starts_with("STOPPED:hand wrapper pid=" +
                                                                 std::to_string(*successor)));
}

// The inner poll waits out a long pulse period; a build installed meanwhile
// must not wait for the next message or pulse.
TEST(WrapperArmsBinary, ANewerBuildInstalledWhileThePollWaitsTakesOverWithinSeconds) {
    // The newer build is installed while the inner poll is waiting out the 600 s period. The poll
    // must signal a hand-off within 60 s, without waiting for a message or a pulse.
    TempHome h;
    FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"},
                 {.match_stdin = "after", .out = "[REPLY]\ntwo\n[/REPLY]"}});
    StopOnExit stop_guard{"wait"};
    ASSERT_EQ(run_zor({"live", "start", "wait", "--period", "600"}).exit_code, 0);
    const auto first = live::wrapper::launch::running_wrapper("wait");
    const auto session = live::wrapper::wrapper_state::read_wrapper_state("wait-psyche");
    ASSERT_TRUE(first && session);
    // Installed only once the inner poll is waiting, past its first look.
    ASSERT_TRUE(eventually([] { return !processes_with_arg("poll", "wait-psyche").empty(); }, 30s))
        << wrapper_log("wait");
    std::this_thread::sleep_for(1s);

    const fs::path newer = wrapper_test::install_newer_build(h.root());
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(eventually(
        [&] {
            successor = live::wrapper::launch::running_wrapper("wait");
            return successor && *successor != *first;
        },
        60s))
        << wrapper_log("wait");
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*successor) / "exe"), newer);
    // This log line shows the hand-off came from the poll's own signal, not from a message ending
    // the pass.
    EXPECT_TRUE(contains(wrapper_log("wait"), "poll signaled HANDOFF_DEFER")) << wrapper_log("wait");
    EXPECT_TRUE(eventually([] { return contains(wrapper_log("wait"), "handoff_hydrated=true"); }, 10s))
        << wrapper_log("wait");

    wrapper_test::make_perch("bob");  // a reply goes only to a perch
    ASSERT_EQ(run_zor({"send", "wait-psyche", "bob"}, {.stdin_text = "after"}).exit_code, 0);
    ASSERT_TRUE(eventually([] { return spooled("bob").size() == 1; })) << wrapper_log("wait");
    const auto after = calls_with_input(fake, "after");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].arg_after("--resume"), session->session_uuid) << "the successor resumed the same session";
    // Two calls in total, one session creation and the "after" run, so the successor resumed the
    // session rather than creating one.
    EXPECT_EQ(calls_with_input(fake, "").size(), 2u) << "one fresh session, then only the resumed run";
}
