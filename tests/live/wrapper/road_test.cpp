// The road from the Psyche's spool to the CLI: a message the wrapper took is
// run or given back. The in-flight record and the poll's output file, put
// back after a death; a run that cannot start, one that keeps failing, and a
// commune drop whose run failed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/wrapper.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"
#include "zor/poll_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace live::wrapper;
using common::msg::protocol::Origin;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

// All rows in the Psyche's spool, or an empty list when the spool cannot be read.
std::vector<common::msg::spool::SpoolRow> psyche_rows() {
    return common::msg::spool::peek_all(PSYCHE, common::core::kivery::kivery_dir()).value_or(std::vector<common::msg::spool::SpoolRow>{});
}

// What the Psyche's poll prints for a row.
std::string printed(const common::msg::spool::SpoolRow& row) {
    // Only the first rendered line is compared. An empty string means the row prints nothing.
    auto lines = common::events::event_line::event_lines(PSYCHE, row.from_id, row.body, true, row.origin, row.hops);
    return lines.empty() ? std::string() : lines.front();
}

// Status-directory files whose names contain part, such as ".poll-" poll outputs or ".set-aside-"
// records.
std::vector<fs::path> status_files_with(const std::string& part) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(common::core::kivery::status_dir()))
        if (e.path().filename().string().find(part) != std::string::npos)
            out.push_back(e.path());
    return out;
}

// The commune drop the Psyche's poll announces, under the working directory's .claude folder.
fs::path drop_file() { return fs::current_path() / ".claude" / "t-commune.md"; }

}  // namespace

// from_printed turns a line the poll printed into a message that keeps the line as its text, with
// an Agent or Zor origin. put_back appends it to the Psyche's spool so that the poll prints the
// same line again.
TEST(InFlight, APrintedLineGoesBackAsTheRowThatPrintsItAgain) {
    TempHome h;
    const std::string commune = "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">hi<br>x</EVENT>";
    struct Case {
        std::string name;
        std::string line;
        Origin origin;
        std::string from;
    };
    const Case cases[] = {
        {"an agent's text", common::events::event_line::event_lines(PSYCHE, "bob", "two\nlines <&> \"q\" &#10;", true)[0],
         Origin::Agent, "bob"},
        {"a reply, its hops counted", common::events::event_line::event_lines(PSYCHE, "bob", "pong", true, Origin::Agent, 4)[0],
         Origin::Agent, "bob"},
        {"an anonymous agent", "<EVENT type=\"msg\" from=\"\">x</EVENT>", Origin::Agent, ""},
        // Zor's own plain text prints as a msg line: given back, it is never more.
        {"zor's plain text", "<EVENT type=\"msg\" from=\"t\">FIRE_ECHO_COMMUNE_NOW prior_session=x</EVENT>",
         Origin::Agent, "t"},
        {"zor's envelope", commune, Origin::Zor, PSYCHE},
        {"an alarm", "<EVENT type=\"alarm\" target-time=\"a\" current-time=\"b\">wake</EVENT>", Origin::Zor, PSYCHE},
        {"a msg line not of our making", "<EVENT type=\"msg\" from=\"bob\">a<b</EVENT>", Origin::Agent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = in_flight::from_printed(c.line + "\n");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text, c.line);
        EXPECT_EQ(m->origin, c.origin);
        ASSERT_TRUE(in_flight::put_back(PSYCHE, *m));
        auto rows = psyche_rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().origin, c.origin);
        EXPECT_EQ(rows.back().from_id, c.from);
        // A msg line with a raw '<' is not one event_lines would print. It comes back as an
        // anonymous agent's body holding the whole line, not re-rendered.
        if (c.name != "a msg line not of our making")
            EXPECT_EQ(printed(rows.back()), c.line) << "the CLI gets the same line again";
        else
            EXPECT_EQ(rows.back().body, c.line) << "kept whole, read as an agent's text";
    }
    // What the poll makes itself, and makes again, is not given back.
    for (const std::string& line :
         {std::string("PULSE_TRIGGER (2026-01-01T00:00:00Z)\n"), std::string(""), std::string(" \n"),
          zor::poll_support::compose_file_drop_event("commune", "/w/.claude/t-commune.md", SELF) + "\n"})
        EXPECT_FALSE(in_flight::from_printed(line)) << line;
}

// Recovery of a dead wrapper's record puts its message back once, logs one line and deletes the
// record, so a second recovery adds nothing. An unparseable record is reported and left on disk.
TEST(InFlight, ARecordOfADeadWrapperGoesBackOnceWithItsOrigin) {
    TempHome h;
    auto m = in_flight::from_printed("<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n");
    ASSERT_TRUE(m);
    const in_flight::Record record{dead_pid(), 1, *m};
    ASSERT_EQ(in_flight::parse(in_flight::serialize(record)), record);
    write_file(in_flight::record_path(SELF), in_flight::serialize(record));

    auto lines = in_flight::recover_record(SELF, PSYCHE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "[IN-FLIGHT] put back a message of ")) << lines[0];
    EXPECT_FALSE(fs::exists(in_flight::record_path(SELF)));
    auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "bob");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(rows[0].origin, Origin::Agent);
    EXPECT_TRUE(in_flight::recover_record(SELF, PSYCHE).empty());
    EXPECT_EQ(psyche_rows().size(), 1u);

    // A record that cannot be read is left for a person, not guessed at.
    write_file(in_flight::record_path(SELF), "{not json");
    lines = in_flight::recover_record(SELF, PSYCHE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "unreadable record"));
    EXPECT_TRUE(fs::exists(in_flight::record_path(SELF)));
}

// The child's pipe write tells the parent the line is in the output file. While the child holds
// the file, recovery reads nothing. Once it is killed, the line goes back, the .poll- file is
// removed, and another pass finds nothing.
TEST(InFlight, APollOutputIsTakenBackOnlyOnceNoProcessHoldsIt) {
    TempHome h;
    (void)common::core::kivery::status_dir();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A poll that outlives its wrapper: it holds the file and prints later.
    pid_t holder = ::fork();
    if (holder == 0) {
        auto out = in_flight::PollOutput::create(SELF);
        if (!out)
            ::_exit(1);
        const std::string line = "<EVENT type=\"msg\" from=\"bob\">late</EVENT>\n";
        (void)!::write(out->fd(), line.data(), line.size());
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(in_flight::recover_poll_outputs(SELF, PSYCHE).empty());
    EXPECT_TRUE(psyche_rows().empty()) << "a held output is not read";

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto lines = in_flight::recover_poll_outputs(SELF, PSYCHE);
    ASSERT_EQ(lines.size(), 1u);
    auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "late");
    EXPECT_TRUE(status_files_with(".poll-").empty());
    EXPECT_TRUE(in_flight::recover_poll_outputs(SELF, PSYCHE).empty());
    ::close(ready[0]);
    ::close(ready[1]);
}

// During the run the record holds the message, its origin and this process's pid. After a run that
// answers, the record is gone and nothing is put back in the spool.
TEST(WrapperRoad, TheRecordHoldsTheMessageForTheRunAndGoesAfterIt) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "hello")});
    std::optional<in_flight::Record> seen;
    w.cli = [&](const common::core::spawn::ChildSpec& s) {
        if (contains(*s.input, "hello"))
            seen = in_flight::parse(read_file(in_flight::record_path(SELF)).value_or(""));
        return Answer{"ok"};
    };
    auto state = make_state(w);
    state.run();
    ASSERT_TRUE(seen) << log_text();
    EXPECT_EQ(seen->message.body, "hello");
    EXPECT_EQ(seen->message.origin, Origin::Agent);
    EXPECT_EQ(seen->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(fs::exists(in_flight::record_path(SELF)));
    EXPECT_TRUE(psyche_rows().empty());
}

// The CLI binary cannot start, so the message goes back to the spool and its record is removed
// before the 5 s back-off. A wrapper recovering during that sleep therefore finds no record and
// adds no second copy.
TEST(WrapperRoad, AMessageWhoseRunCannotStartGoesBackAndTheWrapperWaits) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "hello")});
    // A wrapper killed in the back-off: the next one to start finds no record
    // of a message already back in the spool.
    bool record_in_back_off = true;
    w.on_sleep = [&](std::chrono::milliseconds) {
        record_in_back_off = fs::exists(in_flight::record_path(SELF));
        (void)in_flight::recover_record(SELF, PSYCHE);
    };
    auto state = make_state(w);
    state.cli_binary = "missing";
    state.run();

    EXPECT_FALSE(record_in_back_off);
    auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u) << log_text();
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(rows[0].from_id, "bob");
    EXPECT_EQ(rows[0].origin, Origin::Agent);
    EXPECT_TRUE(contains(log_text(), "[RUN] missing could not start: ")) << log_text();
    EXPECT_TRUE(contains(log_text(), "message put back, next poll in 5s"));
    EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>{5s}) << "no poll hands it out again at once";
    EXPECT_FALSE(fs::exists(in_flight::record_path(SELF)));
}

// With 2 failures, the third run replies and the reply reaches bob. With 9 failures, 1 +
// MAX_RUN_RETRIES runs are made with back-offs of 5, 10 and 20 s. The record is then set aside in
// the status directory, and nothing is sent or put back.
TEST(WrapperRoad, AFailingRunIsRetriedWithABackOffThenSetAsideBesideTheLog) {
    struct Case {
        int failures;
        bool set_aside;
    };
    for (const Case c : {Case{2, false}, Case{9, true}}) {
        SCOPED_TRACE(c.failures);
        TempHome h;
        make_ready(PSYCHE);
        make_perch("bob");
        World w;
        w.polls.push_back({0, msg("bob", "hello")});
        int runs = 0;
        // Only runs carrying the "hello" message count. Every other run answers ok.
        w.cli = [&](const common::core::spawn::ChildSpec& s) {
            if (!contains(*s.input, "hello"))
                return Answer{"ok"};
            ++runs;
            return runs <= c.failures ? Answer{"API error", 1} : Answer{"[REPLY]\nhi\n[/REPLY]"};
        };
        auto state = make_state(w);
        state.run();

        const auto aside = status_files_with(".set-aside-");
        if (c.set_aside) {
            EXPECT_EQ(runs, 1 + live::wrapper::wrapper::MAX_RUN_RETRIES);
            EXPECT_EQ(w.sleeps, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s}));
            ASSERT_EQ(aside.size(), 1u);
            auto record = in_flight::parse(read_file(aside[0]).value_or(""));
            ASSERT_TRUE(record);
            EXPECT_EQ(record->message.body, "hello");
            EXPECT_EQ(record->message.from_id, "bob");
            EXPECT_TRUE(contains(log_text(), "[RUN] run failed (exit code 1) 4 times; message from=bob set aside in "))
                << log_text();
            EXPECT_TRUE(spooled("bob").empty());
        } else {
            EXPECT_EQ(runs, 3);
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(spooled("bob"), std::vector<std::string>{"hi"});
        }
        EXPECT_TRUE(contains(log_text(), "[RUN] run failed (exit code 1); retry 1/3 in 5s"));
        EXPECT_FALSE(fs::exists(in_flight::record_path(SELF)));
        EXPECT_TRUE(psyche_rows().empty());
    }
}

// Each of the 40 polls re-announces the drop, and only the 5 s pauses advance the fake clock, to
// 200 s. Failed tries at 0, 30, 90 and 150 s wait 30, then 60, then 60. The next try would fall at
// 210 s, so there are 4 runs.
TEST(WrapperRoad, AFailedCommuneDropIsTriedAgainAfterADoublingWaitNotAtEveryPoll) {
    TempHome h;
    make_ready(PSYCHE);
    write_file(drop_file(), "what Self learned");
    World w;
    const std::string event = zor::poll_support::compose_file_drop_event("commune", drop_file().string(), SELF) + "\n";
    // Every poll announces the drop again, as the inner poll does: 40 of
    // them, with 5 s paused between, make 200 s.
    for (int i = 0; i < 40; ++i)
        w.polls.push_back({0, event});
    // Only the pauses pass time.
    w.clock_at = std::chrono::system_clock::now();
    // Sleeps move the fake clock forward instead of passing real time, which keeps drop retry
    // timing deterministic.
    w.on_sleep = [&](std::chrono::milliseconds d) { w.clock_ahead += std::chrono::duration_cast<std::chrono::seconds>(d); };
    bool fail = true;
    int runs = 0;
    w.cli = [&](const common::core::spawn::ChildSpec& s) {
        // Only resumed runs whose input carries a commune event count as drop tries, and only
        // those fail.
        if (s.args[1] != "--resume" || !contains(*s.input, "<EVENT type=\"commune\""))
            return Answer{"ok"};
        ++runs;
        return fail ? Answer{"boom", 1} : Answer{"ok"};
    };
    // 60 is the period that caps the doubling drop wait.
    auto state = make_state(w, false, 60);
    state.run();

    // At 0, 30, 90 and 150 s: the wait doubles from 30 s up to the 60 s period.
    EXPECT_EQ(runs, 4) << log_text();
    EXPECT_TRUE(fs::exists(drop_file()));
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "[FILE-DROP] next try of kind=commune path=" + drop_file().string() + " in 30s"));
    EXPECT_TRUE(contains(log, "in 60s"));
    EXPECT_FALSE(contains(log, "in 120s"));
    EXPECT_TRUE(contains(log, "[FILE-DROP] deferred kind=commune"));

    // Once the CLI answers, the drop is taken at its next try.
    fail = false;
    // The first run's cleanup removed the Psyche's ready marker, so it is made again. The 14
    // further polls carry the clock past the 210 s try, where the drop is consumed and deleted.
    make_ready(PSYCHE);
    for (int i = 0; i < 14; ++i)
        w.polls.push_back({0, event});
    state.run();
    EXPECT_EQ(runs, 5);
    EXPECT_FALSE(fs::exists(drop_file()));
    EXPECT_TRUE(contains(log_text(), "[FILE-DROP] consumed kind=commune"));
}

// Each rotation moves the log into previous, shifts older copies to .1 and .2, and leaves the log
// empty. After four generations, gen4, gen3 and gen2 are kept and gen1 is gone.
TEST(WrapperLog, ANewWrapperKeepsThePreviousLogsNewestFirst) {
    TempHome h;
    const fs::path log = live::wrapper::wrapper::wrapper_log_path(SELF);
    const fs::path previous = common::core::kivery::status_dir() / "previous";
    for (const char* gen : {"gen1", "gen2", "gen3", "gen4"}) {
        write_file(log, gen);
        lifecycle::rotate_log(log, previous);
        EXPECT_EQ(read_file(log), "");
    }
    const std::string name = log.filename().string();
    EXPECT_EQ(read_file(previous / name), "gen4");
    EXPECT_EQ(read_file(previous / (name + ".1")), "gen3");
    EXPECT_EQ(read_file(previous / (name + ".2")), "gen2");
    EXPECT_FALSE(fs::exists(previous / (name + ".3")));
}

// A link planted for the directory of the kept logs takes nothing: the logs
// of the directory it names are neither renamed, replaced nor removed, and
// the log stays where it is.
TEST(WrapperLog, ALinkedPreviousDirectoryIsNeverWrittenOrRenamedIn) {
    // With previous a symlink to another directory, rotation does nothing. The log keeps its
    // content, the files it links to are untouched, and no .1 appears.
    TempHome h;
    const fs::path log = live::wrapper::wrapper::wrapper_log_path(SELF);
    const std::string name = log.filename().string();
    const fs::path outside = h.root() / "outside";
    write_file(outside / name, "theirs");
    write_file(outside / (name + ".2"), "theirs, oldest");
    fs::create_directory_symlink(outside, common::core::kivery::status_dir() / "previous");
    write_file(log, "gen1");
    lifecycle::rotate_log(log, common::core::kivery::status_dir() / "previous");
    EXPECT_EQ(read_file(log), "gen1");
    EXPECT_EQ(read_file(outside / name), "theirs");
    EXPECT_EQ(read_file(outside / (name + ".2")), "theirs, oldest");
    EXPECT_FALSE(fs::exists(outside / (name + ".1")));
}

// A missing path or a directory is not rotated, and the previous directory is not even created.
TEST(WrapperLog, RotatingWithoutARegularLogChangesNothing) {
    TempHome h;
    const fs::path previous = h.work() / "previous";
    lifecycle::rotate_log(h.work() / "missing.log", previous);
    fs::create_directories(h.work() / "dir.log");
    lifecycle::rotate_log(h.work() / "dir.log", previous);  // a directory is not a log
    EXPECT_FALSE(fs::exists(previous));
}
