/*
 * Tests the signoff path: the composed init_signoff envelope, the sessions row written at signoff,
 * and signoff_result, which takes a perch offline, decides whether to end the recorded agent
 * process, and hands a final message to the Psyche's spool. Each test runs in a fresh TempHome, so
 * the kivery files, perches and spools it reads start empty. Perches come from make_perch,
 * processes from SleepingChild, and the session UUID from write_wrapper_state for "<id>-psyche",
 * read back through published_session. Stderr is captured around calls that warn, so the warning
 * can be compared or kept out of the test output.
 */
#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"

namespace fs = std::filesystem;
using namespace live::signoff;
using live::wrapper::wrapper_state::published_session;
using common::tracked::stamp::Stamp;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace lifecycle_test;

namespace {

// Every field is set, so the envelope carries branch, head_sha and head_subject attributes in that
// order after project.
const Stamp FULL{"m", "p", "main", "abc", "s"};
// The optional fields are empty, so the envelope stops after project and leaves no empty
// attributes behind.
const Stamp BARE{"m", "p", std::nullopt, std::nullopt, std::nullopt};

}  // namespace

// With nullopt the body is only the fixed sentence. With a message, two <br> and a FINAL
// COMMUNE:<br> header come first, and then the message.
TEST(InitSignoffEnvelope, ExactBytes) {
    EXPECT_EQ(compose_init_signoff_payload("ts", FULL, std::nullopt),
              R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc" )"
              R"(head_subject="s">Signoff initiated by Self</EVENT>)");
    // The timestamp goes into its attribute as given: here it is a full UTC form, and in the first
    // call it is an arbitrary token.
    EXPECT_EQ(compose_init_signoff_payload("2026-05-20T01:02:03Z", BARE, std::string("body")),
              R"(<EVENT type="init_signoff" timestamp="2026-05-20T01:02:03Z" machine="m" project="p">)"
              R"(Signoff initiated by Self<br><br>FINAL COMMUNE:<br>body</EVENT>)");
    // The final message is carried verbatim, an empty one still adds the part.
    EXPECT_EQ(compose_init_signoff_payload("t", BARE, std::string("a<b&c\nd")),
              "<EVENT type=\"init_signoff\" timestamp=\"t\" machine=\"m\" project=\"p\">Signoff initiated by "
              "Self<br><br>FINAL COMMUNE:<br>a<b&c\nd</EVENT>");
    // An empty string is not nullopt. The header is still written, and the payload closes straight
    // after it.
    EXPECT_NE(compose_init_signoff_payload("t", BARE, std::string("")).find("FINAL COMMUNE:<br></EVENT>"),
              std::string::npos);
}

// emit_signoff_trigger writes a sessions.log row only when the Psyche's wrapper state holds a
// nonempty session_uuid. Otherwise it prints one warning and writes nothing.
TEST(SignoffTrigger, NeedsThePublishedSession) {
    TempHome h;
    testing::internal::CaptureStderr();
    // No wrapper state exists yet, so published_session finds nothing and the first warning is
    // printed.
    emit_signoff_trigger("self", published_session("self-psyche"));
    // A state whose session_uuid is empty prints the second, identical warning.
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"", 1, 0}));
    emit_signoff_trigger("self", published_session("self-psyche"));
    std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "WARNING: wrapper-state.json missing or empty session_uuid for signoff of self; sessions.log row skipped\n";
    // Exactly two copies show that each call warned once and that nothing else reached stderr.
    EXPECT_EQ(err, warning + warning);
    EXPECT_TRUE(session_rows("self").empty());

    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"uuid-1", 1, 0}));
    testing::internal::CaptureStderr();
    emit_signoff_trigger("self", published_session("self-psyche"));
    emit_signoff_trigger("self", published_session("self-psyche"));  // same session: the row is updated, not repeated
    // The output is captured only to keep the run quiet; its text is not checked.
    testing::internal::GetCapturedStderr();
    auto rows = session_rows("self");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trigger, "signoff");
    EXPECT_EQ(rows[0].session_uuid, "uuid-1");
    // A successful trigger also writes the tracked agent info, recording this machine in
    // last_machine_name and machine_history.
    auto info = read_file(common::core::kivery::tracked_agent_info_path("self"));
    ASSERT_TRUE(info);
    auto parsed = common::core::records::parse_tracked_agent_info(*info);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->last_machine_name.empty());
    EXPECT_FALSE(parsed->machine_history.empty());
}

TEST(Signoff, HandsOverEndsTheAgentAndSoftStops) {
    TempHome h;
    testsupport::SleepingChild agent("claude");  // the coding-agent CLI the record names
    // The Psyche perch names DEAD_PID, yet has_psyche is expected below, so the Psyche counts as
    // present without a live process.
    make_perch("self", agent.pid(), true);
    make_perch("self-psyche", DEAD_PID, true);
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"uuid-9", 2, 0}));

    testing::internal::CaptureStderr();
    // true together with a message asks for a final commune. published_session is passed in as the
    // reader of the Psyche's session id.
    auto r = signoff_result("self", true, std::string("last words"), published_session);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->signed_off);
    EXPECT_TRUE(r->has_psyche);

    // ended_by waits up to 20 seconds for the child to end by SIGKILL.
    EXPECT_TRUE(agent.ended_by(SIGKILL, std::chrono::seconds(20))) << "the recorded agent process was not ended";
    // Going offline removes the ready file but keeps info_file.
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("self")));
    EXPECT_TRUE(fs::exists(common::core::kivery::info_file("self")));

    // The last-commune cursor is written as an epoch value; only its being positive is checked.
    auto cursor = read_file(common::core::kivery::last_commune_epoch_path("self"));
    ASSERT_TRUE(cursor);
    EXPECT_GT(std::stoll(*cursor), 0);
    // The row's uuid comes from the Psyche's wrapper state, uuid-9, written above.
    auto rows = session_rows("self");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "uuid-9");
    // No listener: the envelope waits in the Psyche's spool.
    auto spool = spooled("self-psyche");
    ASSERT_EQ(spool.size(), 1u);
    // rfind at 0 checks a prefix, because the timestamp is not known in advance.
    EXPECT_EQ(spool[0].rfind("<EVENT type=\"init_signoff\" timestamp=\"", 0), 0u);
    EXPECT_NE(spool[0].find("FINAL COMMUNE:<br>last words</EVENT>"), std::string::npos);
}

// The agent's record written under one TZ, the signoff run under another: a
// process younger than the record is spared in either direction; the one the
// record names is ended by its UTC instant.
TEST(Signoff, ZonesOfWriterAndReaderNeverKillAProcessYoungerThanItsRecord) {
    TempHome h;
    // utc_kept false clears started_utc before the record is written. record_older backdates the
    // start by an hour, which makes the just-spawned child younger than its record.
    struct Case {
        const char* writer;
        const char* reader;
        bool utc_kept;
        bool record_older;
    };
    // Tokyo and Los Angeles differ by well over the one-hour backdating, so a start time read in
    // the wrong zone would move the child to the other side of the record's start.
    for (const auto& c : std::vector<Case>{{"Asia/Tokyo", "America/Los_Angeles", false, true},
                                           {"Asia/Tokyo", "America/Los_Angeles", true, true},
                                           {"America/Los_Angeles", "Asia/Tokyo", true, true},
                                           {"Asia/Tokyo", "America/Los_Angeles", true, false}}) {
        SCOPED_TRACE(std::string(c.writer) + " -> " + c.reader);
        testsupport::SleepingChild agent("claude");
        const auto child = agent.pid();
        {
            // TzGuard sets the zone only for this block, so the record is written under the
            // writer's zone and signoff runs under the reader's.
            testsupport::TzGuard tz(c.writer);
            auto info = common::core::records::InfoJson::make("self", "listen", static_cast<std::uint32_t>(child), "s",
                                                            common::core::records::PerchState::Live, std::nullopt,
                                                            std::nullopt);
            if (c.record_older)
                common::core::records::set_started(info, std::time(nullptr) - 3600);
            if (!c.utc_kept)
                info.started_utc.reset();
            write_file(common::core::kivery::info_file("self"), common::core::records::to_json(info));
        }
        std::expected<SignoffOutcome, std::string> r;
        {
            testsupport::TzGuard tz(c.reader);
            // false and nullopt ask for no final commune, only the stop.
            r = signoff_result("self", false, std::nullopt, published_session);
        }
        ASSERT_TRUE(r);
        if (c.record_older) {
            // The sparing note must end in "; not killed". value_or prints "-" when no note came
            // back.
            EXPECT_TRUE(r->spared && r->spared->ends_with("; not killed")) << r->spared.value_or("-");
            EXPECT_TRUE(agent.running()) << "a younger process was killed";
        } else {
            EXPECT_FALSE(r->spared);
            // The record was written just after the child started, so the child is not younger
            // than its record and is ended.
            EXPECT_TRUE(agent.ended_by(SIGKILL, std::chrono::seconds(20))) << "the recorded process was not ended";
        }
    }
}

// The record's process is ended only when it is the agent's own: a record
// of `live start` from a plain terminal names the user's shell, and as root a
// record may name another user's process; with a current time both are spared.
TEST(Signoff, SparesAProcessThatIsNotTheAgentsOwn) {
    TempHome h;
    // A child can run as nobody only when the test runs as root; otherwise that case is left out.
    struct passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    struct Case {
        const char* comm;
        const struct passwd* as;
        const char* why;
    };
    // A child named like a shell fails the process-name check.
    std::vector<Case> cases{{"bash", nullptr, "neither the coding-agent CLI nor a poll or wrapper of zor"}};
    if (nobody)
        cases.push_back({"claude", nobody, "not ours to signal"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        testsupport::SleepingChild proc(c.comm, c.as);
        make_perch("self", proc.pid(), true);
        auto r = signoff_result("self", false, std::nullopt, published_session);
        ASSERT_TRUE(r);
        // The note names the pid, the agent id and the reason given by the case.
        EXPECT_EQ(r->spared, "pid " + std::to_string(proc.pid()) + " in the record of self is " + c.why + "; not killed");
        EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("self")));  // the perch goes offline all the same
        // The short pause gives any signal time to land before running() is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(proc.running()) << "a process that is not the agent's was killed";
    }
}

TEST(Signoff, WithoutReadyPsycheOnlyStopsAndSaysTheMessageWasDropped) {
    TempHome h;
    make_perch("self", static_cast<std::uint32_t>(::getpid()), true);  // our own pid is spared
    auto r = signoff_result("self", true, std::string("bye"), published_session);
    ASSERT_TRUE(r);
    // With no ready self-psyche the message is dropped and reported. No cursor and no sessions row
    // are written, yet the perch still goes offline.
    EXPECT_EQ(r->undelivered, "final commune for self not delivered: self-psyche is not ready");
    EXPECT_FALSE(fs::exists(common::core::kivery::last_commune_epoch_path("self")));
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("self")));
    EXPECT_TRUE(session_rows("self").empty());

    // With no final message nothing is reported as undelivered, and has_psyche still shows that no
    // Psyche is present.
    auto quiet = signoff_result("self", false, std::nullopt, published_session);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->undelivered);
    EXPECT_FALSE(quiet->has_psyche);
}

TEST(Signoff, InvalidIdTouchesNothing) {
    TempHome h;
    // A ready file at home/victim, which a path built from "../victim" could reach.
    fs::create_directories(h.home() / "victim");
    write_file(h.home() / "victim" / "ready", "");
    auto r = signoff_result("../victim", true, std::nullopt, published_session);
    ASSERT_FALSE(r);
    // The id is rejected before any file is touched, and the bad id is echoed after INVALID_ID:.
    EXPECT_EQ(r.error(), "INVALID_ID:../victim");
    EXPECT_TRUE(fs::exists(h.home() / "victim" / "ready"));
}
