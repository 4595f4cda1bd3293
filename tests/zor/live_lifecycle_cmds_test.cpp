// The lifecycle members of `live`, run through the zor binary.
#include <filesystem>
#include <string>

#include <csignal>
#include <ctime>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "live/agent_ids.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"
#include "zor/live_lifecycle_cmds.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::read_file;
using testsupport::write_file;

// Run in a folder with no roster, pick-spec prints one JSON line of kind prompt-new whose starters
// take the folder's name ("repo" gives repo-bug-handler). With a single id in
// .claude/LIVE_AGENT_IDS.json it prints kind auto with that id.
TEST(LivePickSpecCommand, PrintsCompactSpecAndResolves) {
    TempHome h;
    fs::create_directories(h.root() / "repo");
    testsupport::CwdGuard cwd(h.root() / "repo");
    auto fresh = run_zor({"live", "pick-spec"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.out.rfind(R"({"kind":"prompt-new","header":"Agent",)", 0), 0u) << fresh.out;
    EXPECT_NE(fresh.out.find(R"({"label":"repo-bug-handler","description":"starter: bug investigation specialist"})"),
              std::string::npos);
    // The output is exactly one line: its only newline is its last character.
    EXPECT_EQ(fresh.out.back(), '\n');
    EXPECT_EQ(fresh.out.find('\n'), fresh.out.size() - 1);

    write_file(h.root() / "repo" / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["solo"],"last_used":""})");
    EXPECT_EQ(run_zor({"live", "pick-spec"}).out, "{\"kind\":\"auto\",\"id\":\"solo\"}\n");
    // --resolve reports whether the name is in this repo's history, whether it is live, and which
    // other repos hold it. solo is listed but has no perch, so live is false.
    EXPECT_EQ(run_zor({"live", "pick-spec", "--resolve", "solo"}).out,
              "{\"kind\":\"resolve\",\"name\":\"solo\",\"in_this_repo_history\":true,\"live\":false,"
              "\"other_repos\":[]}\n");
    // An invalid id is not a command failure: the command exits 0 with an error field in the JSON.
    auto bad = run_zor({"live", "pick-spec", "--resolve", "a/b"});
    EXPECT_EQ(bad.exit_code, 0);
    EXPECT_NE(bad.out.find(R"("error":"invalid id: a/b")"), std::string::npos) << bad.out;
}

// signoff kills the agent with SIGKILL, removes its ready file and spools the -m text as a FINAL
// COMMUNE to self-psyche. The HAS_PSYCHE word is parsed case-insensitively.
TEST(LiveSignoffCommand, EndsTheAgentAndReadsHasPsycheAsYesNo) {
    TempHome h;
    testsupport::SleepingChild agent("claude");
    lifecycle_test::make_perch("self", agent.pid(), true);
    lifecycle_test::make_perch("self-psyche", lifecycle_test::DEAD_PID, true);

    auto r = run_zor({"live", "signoff", "self", "YES", "-m", "done"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SIGNED_OFF:self has_psyche=true\n");
    EXPECT_TRUE(agent.ended_by(SIGKILL, std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("self")));
    auto spool = lifecycle_test::spooled("self-psyche");
    ASSERT_EQ(spool.size(), 1u);
    EXPECT_NE(spool[0].find("FINAL COMMUNE:<br>done</EVENT>"), std::string::npos);

    // With has_psyche off, no final commune is sent. The spool still holds only the earlier entry,
    // and a warning gives the reason.
    auto no = run_zor({"live", "signoff", "self", "off", "--message", "bye"});
    EXPECT_EQ(no.exit_code, 0);
    EXPECT_EQ(no.out, "SIGNED_OFF:self has_psyche=false\n");
    EXPECT_NE(no.err.find("WARNING: final commune for self not delivered: no psyche\n"), std::string::npos) << no.err;
    EXPECT_EQ(lifecycle_test::spooled("self-psyche").size(), 1u);

    // An unparsable HAS_PSYCHE exits 2, while an invalid id exits 1 with INVALID_ID on standard
    // error.
    auto odd = run_zor({"live", "signoff", "self", "maybe"});
    EXPECT_EQ(odd.exit_code, 2);
    EXPECT_NE(odd.err.find("HAS_PSYCHE must be yes or no"), std::string::npos);
    auto bad = run_zor({"live", "signoff", "../self"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");  // refusals go to standard error, as for every command
    EXPECT_EQ(bad.err, "INVALID_ID:../self\n");
}

// A perch whose lock another process keeps past the wait is judged by no
// one: signoff and cleanup-session end nothing, stop nothing, a setup writes
// nothing, and each says so.
TEST(LiveSignoffCommand, APerchWhoseLockIsHeldIsLeftAsItIsAndSaidSo) {
    TempHome h;
    testsupport::SleepingChild agent("claude");
    const std::string session = "11111111-2222-3333-4444-555555555555";
    auto info = common::core::records::InfoJson::make("self", "listen", agent.pid(), session,
                                                    common::core::records::PerchState::Live, std::nullopt,
                                                    std::nullopt);
    write_file(common::core::kivery::info_file("self"), common::core::records::to_json(info));
    write_file(common::core::kivery::ready_file("self"), "");
    // The test holds the perch lock for the whole run, so each command waits, gives up, and
    // reports the reason spelled out in why.
    auto held = common::core::perch_record::lock_perch(common::core::kivery::perch_dir("self"));
    ASSERT_TRUE(held);
    const std::string why = "cannot lock " + (h.home() / "kivery" / "self.lock").string() + ": another process holds it";

    const std::string before = read_file(common::core::kivery::info_file("self")).value_or("");
    // Each command runs on its own thread, so all three wait on the held lock at the same time.
    auto run = [](std::vector<std::string> args) {
        return std::async(std::launch::async, [args] { return run_zor(args); });
    };
    auto signoff = run({"live", "signoff", "self", "no"});
    auto cleanup = run({"cleanup-session", session});
    auto setup = run({"poll", "self", "--setup", "--session-id", "other", "--pulse-interval", "0"});

    auto signed_off = signoff.get();
    // signoff still prints SIGNED_OFF but exits 1 with a warning that self was not stopped.
    EXPECT_EQ(signed_off.exit_code, 1);
    EXPECT_EQ(signed_off.out, "SIGNED_OFF:self has_psyche=false\n");
    EXPECT_EQ(signed_off.err, "WARNING: self not stopped: " + why + "\n");
    auto cleaned = cleanup.get();
    // cleanup-session exits 0 and only warns that the perch was left.
    EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
    EXPECT_EQ(cleaned.err, "WARNING: perch self left as it is: " + why + "\n");
    auto set_up = setup.get();
    // The setup exits 1, prints nothing and writes an error line.
    EXPECT_EQ(set_up.exit_code, 1);
    EXPECT_EQ(set_up.out, "");
    EXPECT_TRUE(set_up.err.starts_with("error: perch self not set up: " + why + "\n")) << set_up.err;

    // Afterwards the agent still runs, the ready file remains and the info record is unchanged
    // byte for byte.
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(fs::exists(common::core::kivery::ready_file("self")));
    EXPECT_EQ(read_file(common::core::kivery::info_file("self")).value_or(""), before);
}

// After a crash the recorded pid may belong to another process: a record
// written before that process started, or one whose time can't be read,
// names someone else, and the signoff leaves it alone and says so.
TEST(LiveSignoffCommand, SparesAProcessThatOnlyReusesTheRecordedPid) {
    TempHome h;
    pid_t child = lifecycle_test::spawn_sleeper();
    ASSERT_GT(child, 0);
    // An hour before now, earlier than the sleeper's start, so a record claiming that start cannot
    // be the sleeper's.
    const auto hour_ago = std::time(nullptr) - 3600;
    // Two records, each with its own reason in the warning: one whose start predates the process,
    // and one whose start cannot be read as a time.
    for (const auto& [older, why] : {std::pair{true, std::string("held by another process now")},
                                     std::pair{false, std::string("not verifiable from its record")}}) {
        auto info = common::core::records::InfoJson::make("self", "listen", std::uint32_t(child), "",
                                                        common::core::records::PerchState::Live, std::nullopt,
                                                        std::nullopt);
        if (older) {
            common::core::records::set_started(info, hour_ago);
        } else {
            // The text "some day" with no started_utc leaves no readable start time.
            info.started = "some day";
            info.started_utc.reset();
        }
        const std::string started = info.started;
        write_file(common::core::kivery::info_file("self"), common::core::records::to_json(info));
        write_file(common::core::kivery::ready_file("self"), "");

        auto r = run_zor({"live", "signoff", "self", "no"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, fmt::format("WARNING: pid {} in the record of self is {}; not killed\n", child, why));
        EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("self")));  // the perch still goes offline
        // Signal 0 only checks that the process exists; success means the sleeper survived.
        EXPECT_EQ(::kill(child, 0), 0) << "the unrelated process was killed (" << started << ")";
    }
    ::kill(child, SIGKILL);
    lifecycle_test::wait_for_exit(child, std::chrono::seconds(20));
}

// `live start` from a plain terminal finds no coding-agent CLI above it and
// records its parent, the user's shell: the signoff must leave that shell be.
TEST(LiveSignoffCommand, SparesTheShellThatRanLiveStartFromAPlainTerminal) {
    TempHome h;
    testsupport::FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    wrapper_test::StopOnExit stop_guard{"alice"};
    const fs::path out = h.root() / "start.out";
    // A terminal's shell: it runs the start, then waits for the next line.
    testsupport::WaitingChild shell({"/bin/sh", "-c",
                                     R"("$0" live start alice --period 600 </dev/null >"$1" 2>&1; echo "rc=$?" >>"$1";)"
                                     " read -r line",
                                     testsupport::zor_binary(), out.string()});
    // The shell runs live start with its output in out and appends rc=<exit code>, then blocks on
    // read so it stays alive. The wait ends once rc= appears.
    ASSERT_TRUE(wrapper_test::eventually([&] { return read_file(out).value_or("").find("rc=") != std::string::npos; }))
        << read_file(out).value_or("no output");
    ASSERT_NE(read_file(out)->find("rc=0"), std::string::npos) << *read_file(out);
    // Were a coding-agent CLI above this test, the record would name it: go no further.
    auto record = common::core::records::read_info_json(common::core::kivery::info_file("alice"));
    ASSERT_TRUE(record);
    // The record names the shell, which is what the signoff must spare.
    ASSERT_EQ(record->pid.numeric(), shell.pid());
    // Stops alice first, so the signoff finds only the recorded shell pid.
    ASSERT_EQ(run_zor({"live", "stop", "alice"}).exit_code, 0);

    auto r = run_zor({"live", "signoff", "alice", "no"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SIGNED_OFF:alice has_psyche=false\n");
    // The warning names the shell's pid and says why it was not killed.
    EXPECT_EQ(r.err, fmt::format("WARNING: pid {} in the record of alice is neither the coding-agent CLI nor a poll "
                                 "or wrapper of zor; not killed\n",
                                 shell.pid()));
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("alice")));
    // A short pause lets a kill, had one been sent, take effect before the shell is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(shell.running()) << "the signoff killed the user's shell";
}

// commune reads its body from standard input, trims surrounding whitespace, escapes markup
// characters, queues the envelope in self-psyche's spool and adds self to the global roster.
TEST(LiveCommuneCommand, ReadsTheBodyFromStandardInput) {
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    lifecycle_test::make_perch("self-psyche", lifecycle_test::DEAD_PID, false);
    testsupport::RunOptions in;
    in.stdin_text = "  shipped the <parser> & tests\n";
    auto r = run_zor({"live", "commune", "self"}, in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "COMMUNE_QUEUED:self-psyche\n");
    auto spool = lifecycle_test::spooled("self-psyche");
    ASSERT_EQ(spool.size(), 1u);
    // "<parser> & tests" becomes "&lt;parser&gt; &amp; tests".
    EXPECT_NE(spool[0].find(">shipped the &lt;parser&gt; &amp; tests</EVENT>"), std::string::npos) << spool[0];
    EXPECT_EQ(live::agent_ids::read_global().ids.at(0).id, "self");

    // A body of only whitespace counts as empty and exits 1.
    in.stdin_text = " \n ";
    auto empty = run_zor({"live", "commune", "self"}, in);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "empty commune body\n");
    // Assigning a new RunOptions{"x"} makes the body "x", so the refusal comes from the missing
    // nobody-psyche perch, not from an empty body.
    auto none = run_zor({"live", "commune", "nobody"}, in = testsupport::RunOptions{"x"});
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.ends_with("\nNO_PERCH:nobody-psyche has no perch (start a live session first)\n") ||
                none.err == "NO_PERCH:nobody-psyche has no perch (start a live session first)\n")
        << none.err;  // after the stamp's warning, when git has nothing to say here
    auto noid = run_zor({"live", "commune"}, in);
    EXPECT_EQ(noid.exit_code, 2);  // no perch belongs to the test's session
}

// The label names the road the envelope took: a Psyche that looks live by
// its record but has no listener gets it queued; a listening one takes it.
TEST(LiveCommuneCommand, LabelTellsWhetherTheListenerTookIt) {
    using namespace std::chrono_literals;
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    // self-psyche's record names the test's own pid, so it looks live, but nothing listens; the
    // commune reports QUEUED and lands in the spool.
    lifecycle_test::make_perch("self-psyche", static_cast<std::uint32_t>(::getpid()), true);
    auto queued = run_zor({"live", "commune", "self"}, testsupport::RunOptions{"first"});
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    EXPECT_EQ(queued.out, "COMMUNE_QUEUED:self-psyche\n");
    EXPECT_EQ(lifecycle_test::spooled("self-psyche").size(), 1u);

    fs::remove_all(common::core::kivery::perch_dir("self-psyche"));
    testsupport::RunOptions patient;
    patient.timeout = 30s;
    // A poll sets up other-psyche as a psyche and listens once; patient gives it 30 seconds.
    auto poll = std::async(std::launch::async, [patient] {
        return run_zor({"poll", "other-psyche", "--setup", "--once", "--psyche"}, patient);
    });
    // Spins until the poll's ready file appears, 20 seconds pass, or the poll ends early.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(common::core::kivery::ready_file("other-psyche")) &&
           std::chrono::steady_clock::now() < give_up && poll.wait_for(10ms) != std::future_status::ready) {
    }
    fs::create_directories(common::core::kivery::perch_dir("other"));
    auto live = run_zor({"live", "commune", "other"}, testsupport::RunOptions{"second"});
    EXPECT_EQ(live.exit_code, 0) << live.err;
    // With a listener registered, the commune reports DELIVERED and the poll prints the envelope.
    EXPECT_EQ(live.out, "COMMUNE_DELIVERED:other-psyche\n");
    auto printed = poll.get();
    EXPECT_NE(printed.out.find(">second</EVENT>"), std::string::npos) << printed.out;
}

// Twenty communes at once from one directory: every agent lands in its roster.
TEST(LiveCommuneCommand, CommunesAtOnceAllLandInTheRoster) {
    TempHome h;
    constexpr int N = 20;
    // Agents r1 to r20, each with its own psyche perch.
    for (int i = 1; i <= N; ++i) {
        fs::create_directories(common::core::kivery::perch_dir(fmt::format("r{}", i)));
        lifecycle_test::make_perch(fmt::format("r{}-psyche", i), lifecycle_test::DEAD_PID, false);
    }
    std::vector<std::future<testsupport::RunResult>> communes;
    for (int i = 1; i <= N; ++i)
        communes.push_back(std::async(std::launch::async, [i] {
            return run_zor({"live", "commune", fmt::format("r{}", i)}, testsupport::RunOptions{"an update"});
        }));
    for (int i = 1; i <= N; ++i) {
        auto r = communes[i - 1].get();
        EXPECT_EQ(r.out, fmt::format("COMMUNE_QUEUED:r{}-psyche\n", i)) << r.err;
    }
    std::set<std::string> ids;
    // Twenty distinct ids show that no concurrent roster update lost another's entry.
    for (const auto& e : live::agent_ids::read_global().ids)
        ids.insert(e.id);
    EXPECT_EQ(ids.size(), std::size_t(N));
}

// A roster update that could not be written (a read-only .claude) fails the
// command with its warning, as a lock not had does; the commune itself is queued.
TEST(LiveCommuneCommand, ARosterThatCouldNotBeWrittenFailsTheCommand) {
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    lifecycle_test::make_perch("self-psyche", lifecycle_test::DEAD_PID, false);
    // One bump first, so that the roster file exists; kept records its contents before the failed
    // write.
    ASSERT_TRUE(live::agent_ids::bump("self", live::agent_ids::BumpKind::Start));
    const fs::path roster = h.work() / live::agent_ids::global_path();
    const std::string kept = read_file(roster).value_or("");
    testsupport::RunOptions opts{"an update"};
    if (::geteuid() == 0) {
        // Root writes into a read-only folder: the commune runs as nobody.
        opts.as_user = testsupport::hand_to_nobody(h.root());
        if (!opts.as_user)
            GTEST_SKIP() << "no user 'nobody' to run as";
    }
    // The roster's folder keeps only owner read and execute, so no file can be created in it.
    fs::permissions(roster.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = run_zor({"live", "commune", "self"}, opts);
    fs::permissions(roster.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The commune itself is still queued and printed, even though the command exits 1.
    EXPECT_EQ(r.out, "COMMUNE_QUEUED:self-psyche\n");
    EXPECT_NE(r.err.find("WARNING: LIVE_AGENT_IDS.json not updated: could not write it in .claude: Permission denied\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lifecycle_test::spooled("self-psyche").size(), 1u);
    // The roster keeps exactly its earlier contents.
    EXPECT_EQ(read_file(roster).value_or(""), kept);
}

TEST(HasPsycheText, YesNoTable) {
    using zor::live_lifecycle_cmds::parse_has_psyche;
    for (const char* yes : {"1", "true", "True", "YES", "y", "on"})
        EXPECT_EQ(parse_has_psyche(std::string(yes)), true) << yes;
    for (const char* no : {"0", "false", "No", "n", "OFF"})
        EXPECT_EQ(parse_has_psyche(std::string(no)), false) << no;
    // No value and an empty string both count as yes; "2" matches neither list and gives nullopt.
    EXPECT_EQ(parse_has_psyche(std::nullopt), true);
    EXPECT_EQ(parse_has_psyche(std::string("")), true);
    EXPECT_EQ(parse_has_psyche(std::string("2")), std::nullopt);
}

// The Psyche's spool is a planted link and no listener takes the message:
// neither road carries it. Each command says so; no cursor or roster moves,
// and the link's target stays as it was.
TEST(LiveLostMessages, SendCommuneAndSignoffSayWhenNeitherRoadCarriedIt) {
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    lifecycle_test::make_perch("self", lifecycle_test::DEAD_PID, true);
    lifecycle_test::make_perch("self-psyche", lifecycle_test::DEAD_PID, true);
    const fs::path decoy = h.root() / "decoy.db";
    write_file(decoy, "not a spool of ours");
    // self-psyche's spool.db becomes a symbolic link to the decoy file.
    fs::create_symlink(decoy, common::core::kivery::perch_dir("self-psyche") / "spool.db");
    // send and signoff, which try a live listener before the spool, share this reason.
    const std::string why =
        "not taken live (no listener registered) and its spool refused it: refusing the spool of self-psyche: a "
        "symbolic link";

    // A send from self to self-psyche fails with SEND_FAILED and the same reason.
    auto sent = run_zor({"send", "self-psyche", "self"}, testsupport::RunOptions{"hello"});
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_EQ(sent.out, "");
    EXPECT_NE(sent.err.find("SEND_FAILED: self-psyche: " + why), std::string::npos) << sent.err;

    auto commune = run_zor({"live", "commune", "self"}, testsupport::RunOptions{"an update"});
    EXPECT_EQ(commune.exit_code, 1);
    EXPECT_EQ(commune.out, "");
    // Not live by its record, the Psyche gets the commune through its spool only.
    EXPECT_NE(commune.err.find("COMMUNE_FAILED:self-psyche its spool refused it: refusing the spool of self-psyche: a "
                               "symbolic link\n"),
              std::string::npos)
        << commune.err;
    // The failed commune never created the roster.
    EXPECT_FALSE(fs::exists(live::agent_ids::global_path()));

    auto signoff = run_zor({"live", "signoff", "self", "yes", "-m", "last words"});
    EXPECT_EQ(signoff.exit_code, 0) << signoff.err;
    EXPECT_EQ(signoff.out, "SIGNED_OFF:self has_psyche=true\n");
    const std::string warning = "WARNING: final commune for self not delivered: " + why + "\n";
    EXPECT_NE(signoff.err.find(warning), std::string::npos) << signoff.err;
    // Exactly one final-commune warning appears: its first and last positions agree.
    EXPECT_EQ(signoff.err.find("WARNING: final commune"), signoff.err.rfind("WARNING: final commune"));

    // No last-commune time was recorded for self.
    EXPECT_FALSE(fs::exists(common::core::kivery::last_commune_epoch_path("self")));
    // The decoy behind the link still holds its original text.
    EXPECT_EQ(testsupport::read_file(decoy), "not a spool of ours");
}
