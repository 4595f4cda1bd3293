// Consuming Self's dropped commune and signoff files: only Self's own drop
// path is read, the file goes only after a run that exited 0, and a signoff
// drop ends the loop after one final run.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/wrapper.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"
#include "zor/poll_support.hpp"

namespace fs = std::filesystem;
using live::wrapper::arms::FileDropOutcome;
using live::wrapper::drop_consume::DROP_DEFER_PAUSE;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

// Lists entries of the working directory's .claude whose names begin with prefix, to find files
// renamed with a timestamped suffix; directory_iterator throws if .claude does not exist.
std::vector<fs::path> in_claude_dir(const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::current_path() / ".claude"))
        if (e.path().filename().string().starts_with(prefix))
            out.push_back(e.path());
    return out;
}

// Append mode puts the text after whatever the drop already holds, as a writer adding to it would.
void append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
}

// Self's drop path for a kind under the current directory, named SELF, a dash, the kind and ".md".
fs::path drop_file(const std::string& kind) { return fs::current_path() / ".claude" / (std::string(SELF) + "-" + kind + ".md"); }

// One line of poll output announcing a drop of this kind at this path from SELF, as the loop reads
// it.
std::string drop_event(const std::string& kind, const fs::path& path) {
    return zor::poll_support::compose_file_drop_event(kind, path.string(), SELF) + "\n";
}

}  // namespace

TEST(FileDropPath, OnlySelfsOwnDropFileQualifies) {
    struct Case {
        std::string path, cwd, kind;
        bool ok;
    };
    // The check works on the path as written: a trailing slash on cwd, doubled separators and "."
    // components pass, while "..", a relative path or cwd, another directory, another agent's
    // prefix or the other kind fail.
    const Case cases[] = {
        {"/w/p/.claude/t-commune.md", "/w/p", "commune", true},
        {"/w/p/.claude/t-signoff.md", "/w/p/", "signoff", true},
        {"/w/p//.claude/./t-commune.md", "/w/p", "commune", true},
        {"/w/p/.claude/t-signoff.md", "/w/p", "commune", false},
        {"/w/q/.claude/t-commune.md", "/w/p", "commune", false},
        {"/w/p/.claude/u-commune.md", "/w/p", "commune", false},
        {"/w/p/x/../.claude/t-commune.md", "/w/p", "commune", false},
        {"/w/p/.claude/t-commune.md", "w/p", "commune", false},
        {"relative/.claude/t-commune.md", "relative", "commune", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live::wrapper::file_drop::is_self_drop_path(c.path, c.cwd, SELF, c.kind), c.ok)
            << c.path << " in " << c.cwd;
}

TEST(FileDrop, AFileGoesOnlyAfterARunThatExitedZero) {
    struct Case {
        std::string kind;
        std::string program;
        int exit_code;
        FileDropOutcome outcome;
        bool deleted;
        std::string logged;
        bool moved_aside = false;
    };
    // A signoff ends the loop whatever its run did, so on failure its text goes to a .failed- name
    // instead of waiting for a retry; "missing" names no program, which the log shows as exit=-1.
    const Case cases[] = {
        {"commune", "claude", 0, FileDropOutcome::Continue, true, "[FILE-DROP] consumed kind=commune"},
        {"commune", "claude", 1, FileDropOutcome::Continue, false, "exit=1 (will retry on next consume)"},
        {"signoff", "claude", 0, FileDropOutcome::BreakLoop, true, "[FILE-DROP] consumed kind=signoff"},
        // The final commune survives a final run that failed or never ran,
        // under a name no later poll announces.
        {"signoff", "claude", 1, FileDropOutcome::BreakLoop, true, "exit=1 (moved aside to ", true},
        {"signoff", "missing", 0, FileDropOutcome::BreakLoop, true, "exit=-1 (moved aside to ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.program + " " + std::to_string(c.exit_code));
        TempHome h;
        World w;
        // Every run answers with a reply block and the case's exit code, so the outcome turns only
        // on exit code and program.
        w.cli = [&](const common::core::spawn::ChildSpec&) { return Answer{"[REPLY]\nnoted\n[/REPLY]", c.exit_code}; };
        auto state = make_state(w);
        state.session_uuid = "11111111-2222-3333-4444-555555555555";
        state.cli_binary = c.program;
        // A newline and markup characters let the two event forms below be checked character by
        // character.
        write_file(drop_file(c.kind), "line one\n<b> & \"q\"");

        EXPECT_EQ(state.process_file_drop(c.kind, drop_file(c.kind).string()), c.outcome);
        // deleted covers both removal and a move aside; either way the announced name is gone.
        EXPECT_EQ(fs::exists(drop_file(c.kind)), !c.deleted);
        EXPECT_TRUE(contains(log_text(), c.logged)) << log_text();
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(drop_file(c.kind).parent_path()))
            if (e.path().filename().string().starts_with("t-signoff.md.failed-"))
                aside.push_back(e.path());
        // Exactly one .failed- copy exists after a failed final run, none otherwise, and it keeps
        // the drop's bytes unchanged.
        ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
        if (c.moved_aside) {
            EXPECT_EQ(read_file(aside[0]), "line one\n<b> & \"q\"");
        }
        // One CLI run per drop, resuming the session set above through argv[1] and argv[2].
        ASSERT_EQ(w.cli_specs.size(), 1u);
        EXPECT_EQ(w.cli_specs[0].args[1], "--resume");
        EXPECT_EQ(w.cli_specs[0].args[2], state.session_uuid);
        const std::string& input = *w.cli_specs[0].input;
        if (c.kind == "commune") {
            // In a commune event the newline becomes <br> and <, >, & and " become entities.
            EXPECT_TRUE(contains(input, "]\n<EVENT type=\"commune\" timestamp=\"")) << input;
            EXPECT_TRUE(contains(input, ">line one<br>&lt;b&gt; &amp; &quot;q&quot;</EVENT>")) << input;
        } else {
            // A signoff becomes an init_signoff event whose body follows "FINAL COMMUNE:<br>" as
            // expected below.
            EXPECT_TRUE(contains(input, "]\n<EVENT type=\"init_signoff\" timestamp=\"")) << input;
            EXPECT_TRUE(contains(input, ">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>line one\n<b> & \"q\"</EVENT>"))
                << input;
        }
        EXPECT_TRUE(spooled(SELF).empty()) << "a drop's answer is not routed";
    }
}

TEST(FileDrop, RefusesEverythingButSelfsOwnRegularFile) {
    struct Case {
        std::string name;
        // Writes whatever the case needs before the state exists.
        std::function<fs::path()> setup;  // returns the announced path
        std::string logged;
    };
    // Four cases fail the path check and log a refusal; the link passes it but its read fails,
    // logged as a read failure.
    const Case cases[] = {
        {"another directory",
         [] {
             const fs::path p = fs::current_path().parent_path() / "elsewhere" / ".claude" / "t-commune.md";
             write_file(p, "secret");
             return p;
         },
         "[FILE-DROP] refused kind=commune"},
        {"another agent's drop",
         [] {
             const fs::path p = fs::current_path() / ".claude" / "u-commune.md";
             write_file(p, "secret");
             return p;
         },
         "[FILE-DROP] refused kind=commune"},
        {"a path through ..",
         [] {
             write_file(drop_file("commune"), "secret");
             fs::create_directories(fs::current_path() / "sub");
             return fs::current_path() / "sub" / ".." / ".claude" / "t-commune.md";
         },
         "[FILE-DROP] refused kind=commune"},
        {"a link to another file",
         [] {
             write_file(fs::current_path() / "secret.txt", "secret");
             fs::create_directories(drop_file("commune").parent_path());
             fs::create_symlink(fs::current_path() / "secret.txt", drop_file("commune"));
             return drop_file("commune");
         },
         "[FILE-DROP] read failed kind=commune"},
        {"Self without a working directory, a drop elsewhere",
         [] {
             // Self's record has no working directory; a drop outside the wrapper's own directory
             // is still refused.
             make_self(static_cast<std::uint32_t>(::getpid()), SELF_SESSION, std::nullopt);
             const fs::path p = fs::current_path().parent_path() / "elsewhere" / ".claude" / "t-commune.md";
             write_file(p, "secret");
             return p;
         },
         "[FILE-DROP] refused kind=commune"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome h;
        World w;
        // setup runs before make_state so records it writes, such as Self's record without a cwd,
        // are in place when the state is built.
        const fs::path announced = c.setup();
        auto state = make_state(w);
        EXPECT_EQ(state.process_file_drop("commune", announced.string()), FileDropOutcome::Continue);
        EXPECT_TRUE(w.cli_specs.empty()) << "nothing reached the model";
        // symlink_status looks at the announced entry itself, so the link case counts as present
        // even without following it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(announced))) << "nothing was deleted";
        EXPECT_TRUE(contains(log_text(), c.logged)) << log_text();
        // Each refusal costs exactly one DROP_DEFER_PAUSE sleep, so a drop announced on every poll
        // cannot spin the loop.
        EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>{DROP_DEFER_PAUSE}) << "the loop is paced";
    }
    // Giving the file another owner needs root, so this case runs only as root.
    if (::geteuid() == 0) {
        // A file another user could have planted there.
        TempHome h;
        World w;
        write_file(drop_file("signoff"), "planted");
        // The path is Self's own, so ownership is the only reason left to refuse it.
        ASSERT_EQ(::chown(drop_file("signoff").c_str(), 65534, 65534), 0);
        auto state = make_state(w);
        EXPECT_EQ(state.process_file_drop("signoff", drop_file("signoff").string()), FileDropOutcome::Continue)
            << "a refused signoff drop does not end the wrapper";
        EXPECT_TRUE(w.cli_specs.empty());
        EXPECT_TRUE(fs::exists(drop_file("signoff")));
    }
}

// No file was ever written, as after an earlier pass consumed it: the announcement is a stale
// duplicate.
TEST(FileDrop, AFileAlreadyConsumedIsAStaleDuplicate) {
    TempHome h;
    World w;
    auto state = make_state(w);
    // A signoff whose file is gone returns Continue, not BreakLoop, so a stale announcement cannot
    // end the wrapper.
    EXPECT_EQ(state.process_file_drop("signoff", drop_file("signoff").string()), FileDropOutcome::Continue);
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "[FILE-DROP] dropped kind=signoff path=" + drop_file("signoff").string() + " (file gone)"));
    // Nothing is retained and nothing reaches the Psyche for a missing file.
    EXPECT_FALSE(contains(log, "retaining"));
    EXPECT_FALSE(contains(log, "[PSYCHE]"));
    EXPECT_TRUE(w.cli_specs.empty());
}

TEST(FileDrop, InTheLoopACommuneGoesOnAndASignoffEndsItAfterOneFinalRun) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    write_file(drop_file("commune"), "did the thing");
    write_file(drop_file("signoff"), "good night");
    // Polls come in order: a commune, a signoff, then an agent message that must never be read.
    w.polls.push_back({0, drop_event("commune", drop_file("commune"))});
    w.polls.push_back({0, drop_event("signoff", drop_file("signoff"))});
    w.polls.push_back({0, msg("bob", "never read")});
    w.cli = [](const common::core::spawn::ChildSpec&) { return Answer{"[REPLY]\nok\n[/REPLY]"}; };
    auto state = make_state(w);
    state.run();

    auto resumes = w.resumes();
    // Two resumes: the commune's run, then the signoff's final run.
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_TRUE(contains(*resumes[0]->input, ">did the thing</EVENT>"));
    EXPECT_TRUE(contains(*resumes[1]->input, "FINAL COMMUNE:<br>good night</EVENT>"));
    // Each served poll leaves w.polls, so the one left is the message the ended loop never polled.
    EXPECT_EQ(w.polls.size(), 1u) << "the signoff drop ended the loop";
    EXPECT_FALSE(fs::exists(drop_file("commune")));
    EXPECT_FALSE(fs::exists(drop_file("signoff")));
    EXPECT_TRUE(contains(log_text(), "file_drop signoff teardown"));
    // Neither Self nor the message's sender has anything spooled.
    EXPECT_TRUE(spooled(SELF).empty());
    EXPECT_TRUE(spooled("bob").empty());
}

// Self's own drop, announced at every poll as the inner poll does: the README's
// order of steps leaves Self's record without a cwd, and the wrapper then
// finds the drops where its poll does, in its own working directory.
TEST(FileDrop, SelfWithoutAWorkingDirectoryHasItsDropsWhereThePollLooks) {
    TempHome h;
    make_ready(PSYCHE);
    // Self's record gets the current pid and no cwd; the drop still sits under the wrapper's
    // current directory.
    make_self(static_cast<std::uint32_t>(::getpid()), SELF_SESSION, std::nullopt);
    World w;
    write_file(drop_file("commune"), "what Self did");
    w.polls.push_back({0, drop_event("commune", drop_file("commune"))});
    auto state = make_state(w);
    state.run();
    ASSERT_EQ(w.resumes().size(), 1u) << log_text();
    EXPECT_TRUE(contains(*w.resumes()[0]->input, ">what Self did</EVENT>"));
    EXPECT_FALSE(fs::exists(drop_file("commune")));
    // Without a cwd in Self's record the wrapper's own directory serves the path check, so nothing
    // is refused.
    EXPECT_FALSE(contains(log_text(), "refused"));
}

// A drop the wrapper leaves alone or cannot read is announced again by every
// poll: it is said once and paces the loop, or it is set aside under a name no
// poll announces.
TEST(FileDrop, ADropThatCannotBeTakenNeverSpinsTheLoop) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    const fs::path elsewhere = fs::current_path().parent_path() / "elsewhere" / ".claude" / "t-commune.md";
    write_file(elsewhere, "not ours to take");
    // Bytes that are not valid UTF-8, so the read fails after the path check passes.
    write_file(drop_file("signoff"), "\xff\xfe not UTF-8");
    // Six refused announcements, then three of the unreadable signoff.
    for (int i = 0; i < 6; ++i)
        w.polls.push_back({0, drop_event("commune", elsewhere)});
    for (int i = 0; i < 3; ++i)
        w.polls.push_back({0, drop_event("signoff", drop_file("signoff"))});
    auto state = make_state(w);
    state.run();

    const std::string log = log_text();
    auto count = [&](std::string_view needle) { return occurrences(log, needle); };
    // The refusal is logged once across the six repeats, though each of them pauses.
    EXPECT_EQ(count("[FILE-DROP] refused kind=commune"), 1u) << log;
    // Exactly six pauses, all from the refused commune: the read failure and the two later
    // file-gone passes add none.
    EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>(6, DROP_DEFER_PAUSE));
    EXPECT_EQ(read_file(elsewhere), "not ours to take");

    EXPECT_EQ(count("[FILE-DROP] read failed kind=signoff"), 1u) << log;
    // The unreadable signoff is renamed to a .unreadable- name and does not end the loop, so later
    // polls find no file.
    EXPECT_TRUE(contains(log, "err=not valid UTF-8; set aside as " + drop_file("signoff").string() + ".unreadable-"))
        << log;
    EXPECT_EQ(count("(file gone)"), 2u) << "the later announcements find nothing";
    EXPECT_FALSE(fs::exists(drop_file("signoff")));
    const auto aside = in_claude_dir("t-signoff.md.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the original bytes.
    EXPECT_EQ(read_file(aside[0]), "\xff\xfe not UTF-8");
    EXPECT_TRUE(w.resumes().empty()) << "nothing reached the model";
}

// Every poll announces a drop the wrapper can't take; those passes run
// nothing, so the Psyche's quiet time runs on across them and the pulse comes.
TEST(FileDrop, ADropThatCannotBeTakenNeverHoldsOffThePulse) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // Only the pauses pass time.
    w.clock_at = std::chrono::system_clock::now();
    w.on_sleep = [&](std::chrono::milliseconds d) {
        w.clock_ahead += std::chrono::duration_cast<std::chrono::seconds>(d);
    };
    const fs::path elsewhere = fs::current_path().parent_path() / "elsewhere" / ".claude" / "t-commune.md";
    write_file(elsewhere, "not ours to take");
    for (int i = 0; i < 3; ++i)
        w.polls.push_back({0, drop_event("commune", elsewhere)});
    // A 12 s pulse period.
    auto state = make_state(w, false, 12);
    state.run();

    // args[5] of each poll's spec is the seconds left until the pulse: 12 − 5 = 7, 7 − 5 = 2, and
    // 2 − 5 stops at 0 instead of going negative.
    std::vector<std::string> intervals;
    for (const auto& spec : w.poll_specs)
        intervals.push_back(spec.args[5]);
    // Each refusal pauses the loop DROP_DEFER_PAUSE (5 s); the fourth poll finds the pulse due.
    EXPECT_EQ(intervals, (std::vector<std::string>{"12", "7", "2", "0"}));
}

// The drop is taken before it is read: text Self appends during the run makes
// a new drop, whether the run worked or failed.
TEST(FileDrop, TextAppendedDuringTheRunIsANewDrop) {
    // The drop is taken before the run either way, so both a working and a failing run are
    // checked.
    for (const int exit_code : {0, 1}) {
        SCOPED_TRACE(exit_code);
        TempHome h;
        World w;
        write_file(drop_file("commune"), "first part\n");
        // Appends only during the drop's own run, recognised by its commune event in the input.
        w.cli = [&](const common::core::spawn::ChildSpec& s) {
            if (s.input && contains(*s.input, "<EVENT type=\"commune\""))
                append(drop_file("commune"), "second part\n");
            return Answer{"ok", exit_code};
        };
        auto state = make_state(w);
        EXPECT_EQ(state.process_file_drop("commune", drop_file("commune").string()), FileDropOutcome::Continue);

        ASSERT_EQ(w.resumes().size(), 1u);
        // The event holds only the text present when the drop was taken.
        EXPECT_TRUE(contains(*w.resumes()[0]->input, ">first part<br></EVENT>")) << *w.resumes()[0]->input;
        // The append recreated the drop under its own name, holding just the new text.
        EXPECT_EQ(read_file(drop_file("commune")), "second part\n") << log_text();
        // The taken copy is removed after the run in both cases.
        EXPECT_TRUE(in_claude_dir("t-commune.md.").empty()) << "no taken file is left";
        // A failed run's text waits in the spool, ahead of the new drop.
        const auto queued = spooled(PSYCHE);
        // On exit 0 the spool stays empty; on exit 1 it holds exactly one complete commune event.
        if (exit_code == 0) {
            EXPECT_TRUE(queued.empty());
        } else {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_TRUE(queued[0].starts_with("<EVENT type=\"commune\" timestamp=\""));
            EXPECT_TRUE(queued[0].ends_with(">first part<br></EVENT>"));
            EXPECT_TRUE(contains(log_text(), "exit=1: queued in the Psyche's spool")) << log_text();
        }
    }
}

// A wrapper killed while it held a drop leaves it taken: the next one gives a
// commune back (or queues it when Self dropped again) and sets a signoff aside,
// which must not end it.
TEST(FileDrop, DropsAnEarlierWrapperLeftTakenAreRecoveredAtStart) {
    TempHome h;
    World w;
    const fs::path dir = drop_file("commune").parent_path();
    // Taken files carry a .taken-<timestamp> suffix, the names recover looks for.
    write_file(dir / "t-commune.md.taken-20260101T000000Z", "old news");
    write_file(dir / "t-signoff.md.taken-20260101T000001Z", "good night");
    auto state = make_state(w);
    // No drop exists yet, so the taken commune is renamed back to the drop name.
    state.drops.recover(state);
    EXPECT_EQ(read_file(drop_file("commune")), "old news");
    // A taken signoff is not restored, since that would end the new wrapper; it moves to a
    // .failed- name with its text intact.
    EXPECT_FALSE(fs::exists(drop_file("signoff")));
    const auto failed = in_claude_dir("t-signoff.md.failed-");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(read_file(failed[0]), "good night");

    // Self dropped again since: the old commune goes to the spool.
    write_file(dir / "t-commune.md.taken-20260101T000002Z", "older news");
    state.drops.recover(state);
    EXPECT_EQ(read_file(drop_file("commune")), "old news");
    ASSERT_EQ(spooled(PSYCHE).size(), 1u);
    EXPECT_TRUE(spooled(PSYCHE)[0].ends_with(">older news</EVENT>"));
    EXPECT_TRUE(in_claude_dir("t-commune.md.taken-").empty());
    // Recovery never runs the model.
    EXPECT_TRUE(w.cli_specs.empty());
}

// A drop a killed wrapper left taken may still be written by Self's writer:
// recovered only once that writer closed it, so none of its text is lost.
TEST(FileDrop, RecoveryWaitsForTheWriterOfADropLeftTaken) {
    TempHome h;
    World w;
    const fs::path dir = drop_file("commune").parent_path();
    write_file(drop_file("commune"), "new news");
    // A taken commune left behind while a new drop already exists.
    const fs::path left = dir / "t-commune.md.taken-20260101T000000Z";
    int fd = ::open(left.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old 1\n", 6), 6);
    std::thread writer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!::write(fd, "old 2\n", 6);
        ::close(fd);
    });
    auto state = make_state(w);
    // The spool holding both lines shows recover waited for that close; the join afterwards only
    // ends the thread.
    state.drops.recover(state);
    writer.join();
    ASSERT_EQ(spooled(PSYCHE).size(), 1u) << log_text();
    EXPECT_TRUE(spooled(PSYCHE)[0].ends_with(">old 1<br>old 2<br></EVENT>")) << spooled(PSYCHE)[0];
    // The new drop keeps its own text; the held file's text went to the spool.
    EXPECT_EQ(read_file(drop_file("commune")), "new news");
    EXPECT_TRUE(in_claude_dir("t-commune.md.taken-").empty());
}
