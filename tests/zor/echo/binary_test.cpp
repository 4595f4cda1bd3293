// `zor _echo-commune` run as a process against the stand-in coding-agent CLI.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/leftovers.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/repo.hpp"
#include "live/agent_ids.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/echo/cursor.hpp"
#include "zor/echo/transcript_lines.hpp"

namespace fs = std::filesystem;
using testsupport::FakeClaude;
using testsupport::FakeResponse;
using testsupport::read_file;
using testsupport::result_line;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// The session id given to both perches and used to name the transcript file.
constexpr const char* UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::int64_t CURSOR = 1713600000;  // before every line of echo_window.jsonl worth keeping

// Self "self" working in <root>/agent_project, its Psyche's perch, the
// transcript of UUID where the CLI keeps it, and the cursor.
struct World {
    // Members are built in declaration order: home must stay first, because fake and self_cwd both
    // read home.root().
    TempHome home;
    FakeClaude fake{home.root()};
    fs::path self_cwd = home.root() / "agent_project";
    fs::path transcript;

    // Sets ZOR_SESSION_ID, writes live perch records for self and self-psyche on session UUID with
    // self_cwd as their directory, puts the transcript where the projects root keeps self_cwd's
    // sessions, and sets self's cursor to CURSOR.
    explicit World(const std::string& transcript_text = *read_file(fs::path(ZOR_TEST_SOURCE_DIR) / "fixtures" /
                                                                   "transcripts" / "echo_window.jsonl")) {
        home.env().set("ZOR_SESSION_ID", UUID);
        fs::create_directories(self_cwd);
        for (const char* id : {"self", "self-psyche"}) {
            fs::create_directories(common::core::kivery::perch_dir(id));
            auto info = common::core::records::InfoJson::make(id, "listen", 999999999u, UUID, common::core::records::PerchState::Live,
                                                      std::nullopt, self_cwd.string());
            write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
        }
        transcript = common::tracked::repo::claude_projects_root().value() / common::tracked::repo::encode_project_path(self_cwd) /
                     (std::string(UUID) + ".jsonl");
        write_file(transcript, transcript_text);
        common::core::kivery::write_last_commune_epoch("self", CURSOR);
    }

    // Parses self's cursor file as epoch seconds; value() throws if the file is missing.
    std::int64_t cursor() const { return std::stoll(read_file(common::core::kivery::last_commune_epoch_path("self")).value()); }
    // Where the next run reads UUID's transcript from (0: from its start).
    std::uint64_t told_place() const {
        // Feeds the stored cursor, the session and the transcript's current size to window_for and
        // takes from_offset, the byte offset the next run would start reading at.
        return zor::echo::cursor::window_for(zor::echo::cursor::read_cursor("self").cursor, UUID,
                                             fs::file_size(transcript))
            .from_offset;
    }
    std::vector<common::msg::spool::SpoolRow> spooled(const std::string& id) const {
        // Reads the spool without consuming it, so a test can peek more than once; value() throws
        // on a spool error.
        return common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()).value();
    }
    // Lists the echo-input-* files left in the psyche folder; a finished run is expected to leave
    // none.
    std::vector<fs::path> excerpts() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(common::core::kivery::psyche_dir()))
            if (e.path().filename().string().starts_with("echo-input-"))
                out.push_back(e.path());
        return out;
    }
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

TEST(EchoCommuneBinary, SummarisesTheWindowAndDeliversEachBriefToPsycheAndSelf) {
    World w;
    // Two commune blocks give two briefs; the &, quotes in the second check that brief text is
    // escaped inside the EVENT body.
    w.fake.script({FakeResponse{.out = result_line("Sure.\n<commune>Parser fixed.</commune>\n<commune>Tests pass & "
                                                   "\"green\".</commune>")}});
    // Positional arguments are the session, the Self's id and the Psyche's id; --forward-to-self
    // also sends each brief to the Self.
    auto r = run_zor({"_echo-commune", "--forward-to-self", UUID, "self", "self-psyche"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    auto calls = w.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    const fs::path psyche_dir = common::core::kivery::psyche_dir();
    EXPECT_EQ(call.program, "claude");
    EXPECT_TRUE(fs::equivalent(call.cwd, psyche_dir)) << call.cwd;
    // The argument list has exactly 15 entries; index 12 must be the psyche folder and index 14
    // the transcript's folder.
    ASSERT_EQ(call.args.size(), 15u);
    EXPECT_EQ(call.args[0], "-p");
    EXPECT_TRUE(call.has_arg("--no-session-persistence"));
    EXPECT_EQ(call.arg_after("--output-format"), "json");
    EXPECT_TRUE(fs::equivalent(call.args[12], psyche_dir));
    EXPECT_TRUE(fs::equivalent(call.args[14], w.transcript.parent_path()));
    // The summariser's environment marks the run, drops ZOR_SESSION_ID and carries the Psyche's
    // run owner.
    EXPECT_EQ(call.env_var("ZOR_ECHO_COMMUNE"), "1");
    EXPECT_EQ(call.env_var("ZOR_SESSION_ID"), std::nullopt);
    EXPECT_EQ(call.env_var("ZOR_RUN_OWNER"), common::core::leftovers::run_owner("self-psyche"));
    ASSERT_TRUE(call.input);
    // The prompt names the excerpt file by its forward-slash path in the psyche folder, and the
    // fixture yields 4 kept lines.
    EXPECT_TRUE(contains(*call.input, common::tracked::repo::to_forward_slash(psyche_dir) + "/echo-input-")) << *call.input;
    EXPECT_TRUE(contains(*call.input, "4 JSON lines")) << "the prompt counts the kept lines";

    auto psyche = w.spooled("self-psyche");
    auto self = w.spooled("self");
    ASSERT_EQ(psyche.size(), 2u);
    ASSERT_EQ(self.size(), 2u);
    EXPECT_TRUE(contains(psyche[0].body, ">Parser fixed.</EVENT>"));
    // & and " become &amp; and &quot; in the brief body.
    EXPECT_TRUE(contains(psyche[1].body, ">Tests pass &amp; &quot;green&quot;.</EVENT>"));
    for (const auto& row : psyche) {
        // rfind(..., 0) == 0 is a starts-with test: each body opens with the EVENT tag from
        // self-psyche.
        EXPECT_EQ(row.body.rfind(R"(<EVENT type="echo_commune" from="self-psyche" timestamp=")", 0), 0u) << row.body;
        EXPECT_TRUE(contains(row.body, R"( project="agent_project")")) << "stamped in Self's directory";
        // Psyche rows carry an empty sender, while the copies sent to the Self have the same body
        // with self-psyche as sender.
        EXPECT_EQ(row.from_id, "");
    }
    EXPECT_EQ(self[0].body, psyche[0].body);
    EXPECT_EQ(self[1].from_id, "self-psyche");

    // The cursor becomes the stamp of the last line told: the fixture's last kept line is stamped
    // CURSOR + 6.
    EXPECT_EQ(w.cursor(), CURSOR + 6) << "the stamp of the last line told";
    EXPECT_TRUE(w.excerpts().empty()) << "the excerpt goes once read";
    // The run records self as the only id in the roster under self_cwd.
    auto roster = live::agent_ids::read_from(w.self_cwd / live::agent_ids::global_path());
    ASSERT_EQ(roster.ids.size(), 1u);
    EXPECT_EQ(roster.ids[0].id, "self");
}

TEST(EchoCommuneBinary, CadenceFireWithoutForwardReachesOnlyThePsyche) {
    World w;
    // A reply without commune blocks is delivered whole as one brief, and without
    // --forward-to-self the Self gets nothing.
    w.fake.script({FakeResponse{.out = result_line("A plain reply without markers.")}});
    auto r = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto psyche = w.spooled("self-psyche");
    ASSERT_EQ(psyche.size(), 1u);
    EXPECT_TRUE(contains(psyche[0].body, ">A plain reply without markers.</EVENT>"));
    EXPECT_TRUE(w.spooled("self").empty());
}

// A Self whose perch `poll --setup` made records no working directory; its
// session is found by its id in whichever project the CLI keeps it.
TEST(EchoCommuneBinary, ASelfWithoutAWorkingDirectoryStillGetsItsBrief) {
    World w;
    for (const char* id : {"self", "self-psyche"}) {
        // Both perches are rewritten as Listener records with no directory, so the transcript
        // cannot be found under self_cwd's project folder.
        auto info = common::core::records::InfoJson::make(id, "listen", 999999999u, UUID,
                                                          common::core::records::PerchState::Listener,
                                                          std::nullopt, std::nullopt);
        write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    }
    // The transcript is moved to another project folder; the run must find it by session id alone,
    // and argument 14 must name that folder.
    const fs::path elsewhere = common::tracked::repo::claude_projects_root().value() / "-home-user-elsewhere" /
                               w.transcript.filename();
    fs::create_directories(elsewhere.parent_path());
    fs::rename(w.transcript, elsewhere);
    w.fake.script({FakeResponse{.out = result_line("<commune>Worked elsewhere.</commune>")}});
    auto r = run_zor({"_echo-commune", "--force", "--forward-to-self", UUID, "self", "self-psyche"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "excerpt=ok")) << r.err;
    ASSERT_EQ(w.fake.calls().size(), 1u);
    EXPECT_TRUE(fs::equivalent(w.fake.calls()[0].args[14], elsewhere.parent_path()));
    auto psyche = w.spooled("self-psyche");
    ASSERT_EQ(psyche.size(), 1u);
    EXPECT_TRUE(contains(psyche[0].body, ">Worked elsewhere.</EVENT>")) << psyche[0].body;
    EXPECT_EQ(w.spooled("self").size(), 1u);
    EXPECT_GT(w.cursor(), CURSOR);
}

// Self communes while the summariser runs: its newer cursor stays.
TEST(EchoCommuneBinary, TheCursorNeverMovesBackwards) {
    World w;
    // One day past now is later than any stamp in the fixture, so it wins over the CURSOR + 6 the
    // run would write.
    const std::int64_t later = common::core::time::now_epoch_secs() + 86400;
    // The fake writes that later cursor while it runs, which stands for Self communing in the
    // meantime.
    w.fake.script({FakeResponse{.out = result_line("brief"),
                                .files = {{common::core::kivery::last_commune_epoch_path("self").string(),
                                           std::to_string(later)}}}});
    auto r = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(w.spooled("self-psyche").size(), 1u);
    EXPECT_EQ(w.cursor(), later);
}

// A summary that failed must not cost its stretch of the transcript.
TEST(EchoCommuneBinary, TheCursorMovesOnlyWhenTheWindowWasConsumed) {
    struct Case {
        const char* what;
        FakeResponse answer;
        int exit_code;
        bool cursor_moves;
    };
    // Every failed outcome exits 1 and keeps the cursor. Only NOTHING_TO_COMMUNE exits 0 and moves
    // it. fill of 17u << 20 is 17,825,792 bytes of output, more than the reply cap the run keeps.
    const Case cases[] = {
        {"non-zero exit", FakeResponse{.out = result_line("half a summary"), .err = "boom", .exit_code = 1}, 1, false},
        {"error result", FakeResponse{.out = result_line("Credit balance is too low", true)}, 1, false},
        {"not JSON", FakeResponse{.out = "Here is your summary."}, 1, false},
        {"empty result", FakeResponse{.out = result_line("  ")}, 1, false},
        {"no output", FakeResponse{}, 1, false},
        {"excerpt unreadable", FakeResponse{.out = result_line("NO_EXCERPT")}, 1, false},
        {"reply past the cap", FakeResponse{.out = result_line("a brief"), .fill = 17u << 20}, 1, false},
        {"nothing to tell", FakeResponse{.out = result_line("NOTHING_TO_COMMUNE")}, 0, true},
    };
    for (const auto& c : cases) {
        // A fresh world per case, so every case starts from cursor CURSOR with empty spools.
        World w;
        w.fake.script({c.answer});
        auto r = run_zor({"_echo-commune", "--force", "--forward-to-self", UUID, "self", "self-psyche"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_EQ(w.fake.calls().size(), 1u) << c.what;
        EXPECT_EQ(w.cursor() != CURSOR, c.cursor_moves) << c.what;
        // Whatever the outcome, nothing is spooled and no excerpt is left behind.
        EXPECT_TRUE(w.spooled("self-psyche").empty()) << c.what;
        EXPECT_TRUE(w.spooled("self").empty()) << c.what;
        EXPECT_TRUE(w.excerpts().empty()) << c.what;
    }
}

// One answer longer than the whole budget, or one turn many times it, once
// left an empty excerpt: "nothing to tell", the cursor moved, and those turns
// never reached the Psyche.
TEST(EchoCommuneBinary, ALongTurnIsCutAndItsWindowIsTold) {
    // Ten user turns stamped CURSOR+1 to CURSOR+10, then one answer of 70 × 1024 = 71,680 bytes at
    // CURSOR+11; the second case is a single user turn of 657 × 1024 = 672,768 bytes.
    std::string ten_and_answer;
    for (int i = 1; i <= 10; ++i)
        ten_and_answer += echo_test::user_turn(CURSOR + i, fmt::format("turn {}", i)) + "\n";
    ten_and_answer += echo_test::assistant_turn(CURSOR + 11, std::string(70 * 1024, 'a')) + "\n";
    const std::pair<std::string, int> cases[] = {
        {ten_and_answer, 11},
        {echo_test::user_turn(CURSOR + 1, std::string(657 * 1024, 'u')) + "\n", 1},
    };
    for (const auto& [transcript, lines] : cases) {
        World w(transcript);
        w.fake.script({FakeResponse{.out = result_line("<commune>Long work.</commune>")}});
        auto r = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
        // In both cases the oversized line is cut, not dropped: all lines are kept, one is cut and
        // the cursor reaches CURSOR + lines, the last stamp.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto calls = w.fake.calls();
        ASSERT_EQ(calls.size(), 1u) << r.err;
        EXPECT_TRUE(contains(*calls[0].input, fmt::format("{} JSON lines", lines))) << *calls[0].input;
        EXPECT_TRUE(contains(r.err, fmt::format("kept_lines={} unreadable_lines=0 cut_lines=1 left_lines=0", lines)))
            << r.err;
        EXPECT_FALSE(contains(r.err, "nothing to tell")) << r.err;
        EXPECT_EQ(w.spooled("self-psyche").size(), 1u);
        EXPECT_EQ(w.cursor(), CURSOR + lines);
    }
}

// A window past one excerpt's budget goes excerpt by excerpt, oldest first;
// the cursor passes each excerpt only once its brief was delivered.
TEST(EchoCommuneBinary, AWindowPastOneExcerptIsToldExcerptByExcerpt) {
    // 2594 bytes a line: 25 turns make one excerpt.
    auto transcript = [](int turns) {
        std::string text;
        for (int i = 1; i <= turns; ++i)
            text += echo_test::assistant_turn(CURSOR + i, std::string(2400, 'a' + i % 26)) + "\n";
        return text;
    };
    const FakeResponse told{.out = result_line("<commune>a stretch</commune>")};
    const FakeResponse failed{.out = result_line("half"), .err = "boom", .exit_code = 1};
    struct Case {
        const char* what;
        int turns;
        std::vector<FakeResponse> answers;
        std::vector<int> excerpt_lines;  // in the prompt of each run
        std::size_t briefs;
        std::int64_t cursor;  // the stamp of the last turn told
        int exit_code;
        const char* said;
    };
    // 40 turns split into 25 and 15. If the second excerpt fails the cursor stops at CURSOR+25; if
    // the first fails it stays at CURSOR. 210 turns give 8 excerpts of 25, so 200 are told and 10
    // wait for the next run.
    const Case cases[] = {
        {"two excerpts", 40, {told, told}, {25, 15}, 2, CURSOR + 40, 0, "2 brief(s) to self-psyche"},
        {"the second fails", 40, {told, failed}, {25, 15}, 1, CURSOR + 25, 1, "no further brief: summariser exited"},
        {"the first fails", 40, {failed}, {25}, 0, CURSOR, 1, "no brief: summariser exited"},
        {"a backlog past one run", 210, std::vector<FakeResponse>(8, told), {25, 25, 25, 25, 25, 25, 25, 25}, 8,
         CURSOR + 200, 0, "10 turn(s) left for the next run"},
    };
    for (const auto& c : cases) {
        World w(transcript(c.turns));
        w.fake.script(c.answers);
        auto r = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << c.what << ": " << r.err;
        const auto calls = w.fake.calls();
        // One summariser call per excerpt, in order, each prompt counting that excerpt's lines.
        ASSERT_EQ(calls.size(), c.excerpt_lines.size()) << c.what << ": " << r.err;
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_TRUE(contains(*calls[i].input, fmt::format("{} JSON lines", c.excerpt_lines[i]))) << c.what << " " << i;
        EXPECT_EQ(w.spooled("self-psyche").size(), c.briefs) << c.what;
        EXPECT_EQ(w.cursor(), c.cursor) << c.what;
        EXPECT_TRUE(w.excerpts().empty()) << c.what;
    }
}

TEST(EchoCommuneBinary, NoSummariserRunWithoutAWindow) {
    {  // transcript not there: retried later, cursor kept
        World w;
        // A missing transcript exits 1 with excerpt=missing and never calls the summariser.
        fs::remove(w.transcript);
        auto r = run_zor({"_echo-commune", "--force", UUID, "self", "self-psyche"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "excerpt=missing")) << r.err;
        EXPECT_TRUE(w.fake.calls().empty());
        EXPECT_EQ(w.cursor(), CURSOR);
    }
    {  // nothing new since the cursor: read past without asking the model
        World w;
        // A cursor 3600 s past every stamp in the fixture leaves nothing to tell: exit 0 and no
        // call.
        common::core::kivery::write_last_commune_epoch("self", CURSOR + 3600);
        auto r = run_zor({"_echo-commune", "--force", UUID, "self", "self-psyche"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(w.fake.calls().empty());
        EXPECT_EQ(w.cursor(), CURSOR + 3600) << "nothing was told";
        // The read offset still moves to the end of the file, so the next run does not reread
        // those bytes.
        EXPECT_EQ(w.told_place(), fs::file_size(w.transcript)) << "what was read is passed";
        EXPECT_TRUE(w.spooled("self-psyche").empty());
        EXPECT_TRUE(w.excerpts().empty());
    }
}

// Session ids end up in a path and on a command line: only the UUID shape is
// taken; identifiers follow the identifier rule.
TEST(EchoCommuneBinary, RefusesMalformedSessionsAndIdentifiersBeforeTouchingAnything) {
    World w;
    // A readable transcript named x.jsonl sits at the projects root, so a traversal such as ../x
    // would find a file; the refusal cannot come from the file being absent.
    write_file(common::tracked::repo::claude_projects_root().value() / "x.jsonl", *read_file(w.transcript));
    // Traversals, a wrongly shaped id, an empty session and ids holding path parts: each exits 2
    // with an INVALID_ message.
    const std::vector<std::vector<std::string>> lines = {
        {"../x", "self", "self-psyche"},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/../../x", "self", "self-psyche"},
        {"0F1E2D3C_4B5A_6978_8796_A5B4C3D2E1F0", "self", "self-psyche"},
        {"", "self", "self-psyche"},
        {UUID, "../self", "self-psyche"},
        {UUID, "self", "self-psyche/../x"},
    };
    for (const auto& positionals : lines) {
        std::vector<std::string> args = {"_echo-commune", "--force"};
        args.insert(args.end(), positionals.begin(), positionals.end());
        auto r = run_zor(args);
        EXPECT_EQ(r.exit_code, 2) << positionals[0] << " " << positionals[1] << " " << positionals[2];
        EXPECT_TRUE(contains(r.err, "INVALID_")) << r.err;
    }
    // Nothing was touched: no call, the cursor is unchanged and no excerpt was written.
    EXPECT_TRUE(w.fake.calls().empty());
    EXPECT_EQ(w.cursor(), CURSOR);
    EXPECT_TRUE(w.excerpts().empty());
}

// A summariser past its time limit is ended with everything it started; the
// window stays for the next fire.
TEST(EchoCommuneBinary, ASummariserPastItsTimeLimitIsEndedAndKeepsTheCursor) {
    World w;
    // A 1 s limit against a fake that sleeps 120 s; the run must return well inside 60 s.
    w.home.env().set("ZOR_CLI_RUN_TIMEOUT_S", "1");
    w.fake.script({FakeResponse{.out = result_line("too late"), .delay_ms = 120000}});
    const auto start = std::chrono::steady_clock::now();
    auto r = run_zor({"_echo-commune", "--force", UUID, "self", "self-psyche"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "summariser timed out after 1s; it was ended with everything it started")) << r.err;
    const auto calls = w.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // kill with signal 0 only probes: a nonzero return means the summariser's pid no longer
    // exists.
    EXPECT_NE(::kill(static_cast<pid_t>(calls[0].pid), 0), 0) << "the summariser outlived its limit";
    EXPECT_EQ(w.cursor(), CURSOR);
    EXPECT_TRUE(w.spooled("self-psyche").empty());
}

// Nothing the summariser started outlives its run: past the time limit the
// run and a child in a session of its own are ended; a run that answered and
// exited is done, its answer taken, even while a child still holds its output.
TEST(EchoCommuneBinary, ASummariserRunEndsWithEveryProcessItStarted) {
    struct Case {
        const char* what;
        const char* limit_s;
        FakeResponse answer;
        int exit_code;
        const char* err;
    };
    const Case cases[] = {
        {"past its time limit", "1",
         FakeResponse{.out = result_line("too late"), .delay_ms = 120000, .setsid_child_pid_file = "{{cwd}}/child.pid"},
         1, "summariser timed out after 1s"},
        {"answered while a child holds its output", "20",
         FakeResponse{.out = result_line("<commune>Parser fixed.</commune>"), .deaf_child_pid_file = "{{cwd}}/child.pid"},
         0, "1 brief(s) to self-psyche"},
    };
    for (const auto& c : cases) {
        World w;
        w.home.env().set("ZOR_CLI_RUN_TIMEOUT_S", c.limit_s);
        w.fake.script({c.answer});
        auto r = run_zor({"_echo-commune", "--force", UUID, "self", "self-psyche"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << ": " << r.err;
        // Exit 0 means one brief was delivered; the timed-out case delivers none.
        EXPECT_EQ(w.spooled("self-psyche").size(), c.exit_code == 0 ? 1u : 0u) << c.what;
        const auto calls = w.fake.calls();
        ASSERT_EQ(calls.size(), 1u) << c.what;
        const auto child = static_cast<pid_t>(
            std::atol(read_file(common::core::kivery::psyche_dir() / "child.pid").value_or("0").c_str()));
        // value_or("0") turns a missing pid file into 0, which fails here.
        ASSERT_GT(child, 0) << c.what;
        // Killed, each is gone once the kernel has run its end: a loaded
        // machine may take a while, and either would live on for minutes.
        const auto run = static_cast<pid_t>(calls[0].pid);
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::gone(run); }, std::chrono::seconds(10)))
            << c.what << ": the run outlived it";
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::gone(child); }, std::chrono::seconds(10)))
            << c.what << ": its child outlived it";
        // A survivor is killed so it does not outlive the test.
        if (!testsupport::gone(child))
            ::kill(child, SIGKILL);
    }
}

// The echo commune killed outright while its summariser runs (nothing then
// keeps the run's time limit): the run and what it started end with it.
TEST(EchoCommuneBinary, ASummariserEndsWithAnEchoCommuneKilledOutright) {
    World w;
    w.fake.script({FakeResponse{.out = result_line("never printed"),
                                .delay_ms = 120000,
                                .setsid_child_pid_file = "{{cwd}}/child.pid"}});
    // The spawned zor gets /dev/null as its output; O_CLOEXEC keeps the descriptor out of later
    // execs, and the parent closes its copy once zor is spawned.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t zor = testsupport::spawn_zor({"_echo-commune", UUID, "self", "self-psyche"}, null_fd);
    ::close(null_fd);
    ASSERT_GT(zor, 0);
    pid_t child = 0;
    // Polls for the grandchild's pid file every 50 ms, up to 600 times (30 s).
    for (int i = 0; i < 600 && child <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        child = static_cast<pid_t>(
            std::atol(read_file(common::core::kivery::psyche_dir() / "child.pid").value_or("0").c_str()));
    }
    // The calls are read before zor is killed, so the summariser's pid is known.
    const auto calls = w.fake.calls();
    ::kill(zor, SIGKILL);
    ::waitpid(zor, nullptr, 0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(calls.size(), 1u);
    const auto run = static_cast<pid_t>(calls[0].pid);
    // Waits up to 400 × 50 ms = 20 s for both to end, then kills any survivor.
    for (int i = 0; i < 400 && !(testsupport::gone(run) && testsupport::gone(child)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(testsupport::gone(run)) << "the summariser outlived the echo commune";
    EXPECT_TRUE(testsupport::gone(child)) << "the summariser's child outlived the echo commune";
    for (pid_t p : {run, child})
        if (!testsupport::gone(p))
            ::kill(p, SIGKILL);
}

// The stand-in dies while it holds the excerpt: the excerpt it was given is
// the window, and the lost run keeps the cursor where it was.
TEST(EchoCommuneBinary, ASummariserThatDiesKeepsTheCursor) {
    World w;
    w.fake.script({FakeResponse{.out = result_line("never printed"), .delay_ms = 120000}});
    // The run goes on another thread so the test can act while the summariser sleeps.
    auto run = std::async(std::launch::async, [] { return run_zor({"_echo-commune", UUID, "self", "self-psyche"}); });

    std::vector<testsupport::FakeCall> calls;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         calls.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        calls = w.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The excerpt exists while the summariser runs; it is read before the summariser is killed.
    auto excerpts = w.excerpts();
    ASSERT_EQ(excerpts.size(), 1u);
    const std::string excerpt = read_file(excerpts[0]).value_or("");
    ::kill(static_cast<pid_t>(calls[0].pid), SIGKILL);

    auto r = run.get();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The excerpt holds exactly four lines: the request and the last reply are kept, while
    // tool_use lines and the request older than the cursor are not.
    EXPECT_EQ(std::count(excerpt.begin(), excerpt.end(), '\n'), 4);
    EXPECT_TRUE(contains(excerpt, "please fix the parser"));
    EXPECT_TRUE(contains(excerpt, "last: tests pass"));
    EXPECT_FALSE(contains(excerpt, "tool_use"));
    EXPECT_FALSE(contains(excerpt, "an older request"));
    EXPECT_TRUE(contains(*calls[0].input, excerpts[0].filename().string()));
    // The lost run exits 1 and leaves the cursor and the spool as they were.
    EXPECT_EQ(w.cursor(), CURSOR);
    EXPECT_TRUE(w.spooled("self-psyche").empty());
}

// Two Selves' communes started in one second wrote one excerpt file
// (echo-input-<second>.jsonl): one Psyche was briefed on the other's session.
TEST(EchoCommuneBinary, CommunesOfTwoSelvesAtOnceEachReadTheirOwnExcerpt) {
    World w;
    // A second Self with its own session, directory and one-line transcript stamped CURSOR + 1,
    // and its own cursor.
    constexpr const char* OTHER = "1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809";
    const fs::path other_cwd = w.home.root() / "other_project";
    fs::create_directories(other_cwd);
    for (const char* id : {"other", "other-psyche"}) {
        fs::create_directories(common::core::kivery::perch_dir(id));
        auto info = common::core::records::InfoJson::make(id, "listen", 999999999u, OTHER,
                                                          common::core::records::PerchState::Live, std::nullopt,
                                                          other_cwd.string());
        write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    }
    write_file(common::tracked::repo::claude_projects_root().value() /
                   common::tracked::repo::encode_project_path(other_cwd) / (std::string(OTHER) + ".jsonl"),
               echo_test::user_turn(CURSOR + 1, "the other agent's own work") + "\n");
    common::core::kivery::write_last_commune_epoch("other", CURSOR);
    // Each reply takes 3 s, so the two runs overlap.
    const FakeResponse slow{.out = result_line("<commune>brief</commune>"), .delay_ms = 3000};
    w.fake.script({slow, slow});

    auto self = std::async(std::launch::async, [] { return run_zor({"_echo-commune", UUID, "self", "self-psyche"}); });
    auto other =
        std::async(std::launch::async, [&] { return run_zor({"_echo-commune", OTHER, "other", "other-psyche"}); });
    std::vector<fs::path> excerpts;
    // Polls every 20 ms, for up to 60 s, until both calls and both excerpt files are seen.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (w.fake.calls().size() < 2 || excerpts.size() < 2) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        excerpts = w.excerpts();
    ASSERT_EQ(excerpts.size(), 2u) << "one excerpt file a run";
    std::map<std::string, std::string> by_name;
    for (const auto& e : excerpts)
        by_name[e.filename().string()] = read_file(e).value_or("");
    for (const auto& call : w.fake.calls()) {
        ASSERT_TRUE(call.input);
        // The prompt tells the two runs apart: any excerpt a prompt names must start with its
        // Self's id and hold only that Self's lines.
        const bool is_self = contains(*call.input, "Self agent self ");
        for (const auto& [name, text] : by_name) {
            if (!contains(*call.input, name))
                continue;
            EXPECT_TRUE(name.starts_with(is_self ? "echo-input-self." : "echo-input-other.")) << name;
            EXPECT_EQ(contains(text, "please fix the parser"), is_self) << name;
            EXPECT_EQ(contains(text, "the other agent's own work"), !is_self) << name;
        }
    }
    EXPECT_EQ(self.get().exit_code, 0);
    EXPECT_EQ(other.get().exit_code, 0);
    EXPECT_EQ(w.spooled("self-psyche").size(), 1u);
    EXPECT_EQ(w.spooled("other-psyche").size(), 1u);
    // Each Psyche gets exactly one brief, and each run removes its own excerpt.
    EXPECT_TRUE(w.excerpts().empty()) << "each run removes its own";
}

// The cursor became the second a run began, and only later stamps counted:
// a line stamped in that second but written after the read, or one only
// half written at the read (stamped before the cursor), was never told.
TEST(EchoCommuneBinary, ALineTheRunCouldNotReadWholeIsToldByTheNextRun) {
    const std::string window = *read_file(fs::path(ZOR_TEST_SOURCE_DIR) / "fixtures" / "transcripts" /
                                          "echo_window.jsonl");
    // late is stamped now, past CURSOR, and reaches the file only while the first run's summariser
    // works; half is stamped CURSOR+3 and only its first 50 bytes exist at the read.
    const std::string late = echo_test::user_turn(common::core::time::now_epoch_secs(), "written during the run");
    const std::string half = echo_test::user_turn(CURSOR + 3, "half written at the read");
    struct Case {
        const char* what;
        std::string at_read;        // the transcript as the first run reads it
        std::string during;         // as the summariser leaves it
        const char* second_brief;   // what the second run's excerpt holds
    };
    const Case cases[] = {
        {"written after the read", window, window + late + "\n", "written during the run"},
        {"half written at the read", window + half.substr(0, 50), window + half + "\n", "half written at the read"},
    };
    for (const auto& c : cases) {
        World w(c.at_read);
        // During the first run the fake rewrites the transcript to its later state; the second
        // reply serves the second run.
        w.fake.script({FakeResponse{.out = result_line("<commune>first</commune>"),
                                    .files = {{w.transcript.string(), c.during}}},
                       FakeResponse{.out = result_line("<commune>second</commune>")}});
        auto first = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
        ASSERT_EQ(first.exit_code, 0) << c.what << ": " << first.err;
        auto second = run_zor({"_echo-commune", UUID, "self", "self-psyche"});
        ASSERT_EQ(second.exit_code, 0) << c.what << ": " << second.err;
        const auto calls = w.fake.calls();
        ASSERT_EQ(calls.size(), 2u) << c.what << ": " << second.err;
        // The first run tells the fixture's 4 lines; the second tells only the line the first
        // could not read whole.
        EXPECT_TRUE(contains(*calls[0].input, "4 JSON lines")) << c.what;
        EXPECT_TRUE(contains(*calls[1].input, "1 JSON lines")) << c.what << ": only the line not yet told";
        EXPECT_EQ(w.spooled("self-psyche").size(), 2u) << c.what;
        // And nothing more for a third.
        EXPECT_EQ(run_zor({"_echo-commune", UUID, "self", "self-psyche"}).exit_code, 0);
        // A third run finds nothing new and makes no call.
        EXPECT_EQ(w.fake.calls().size(), 2u) << c.what;
    }
}

// Two communes of one session at once (one started by hand while the
// wrapper fired one) told the same window twice.
TEST(EchoCommuneBinary, TwoCommunesOfOneSessionAtOnceTellTheWindowOnce) {
    World w;
    // The first reply takes 2 s, so the second run starts while the first summariser still works;
    // the second reply is never used.
    w.fake.script({FakeResponse{.out = result_line("<commune>told once</commune>"), .delay_ms = 2000},
                   FakeResponse{.out = result_line("<commune>told twice</commune>")}});
    auto first = std::async(std::launch::async, [] { return run_zor({"_echo-commune", UUID, "self", "self-psyche"}); });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         w.fake.calls().empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    }
    ASSERT_EQ(w.fake.calls().size(), 1u);
    // Even with --force, the second run finds the window taken and exits 0 with "nothing to tell".
    auto second = run_zor({"_echo-commune", "--force", "--forward-to-self", UUID, "self", "self-psyche"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "nothing to tell")) << second.err;
    EXPECT_EQ(first.get().exit_code, 0);
    // Only one call was made, and the Psyche got the single brief "told once".
    EXPECT_EQ(w.fake.calls().size(), 1u);
    auto psyche = w.spooled("self-psyche");
    ASSERT_EQ(psyche.size(), 1u);
    EXPECT_TRUE(contains(psyche[0].body, ">told once</EVENT>"));
}
