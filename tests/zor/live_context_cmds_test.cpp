// The live-context commands run from the zor binary.

#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/lc_support.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

using namespace lctest;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;

// Saves a context for a1, amends it, then downloads it. The saved body is the trailing words
// joined by single spaces, so "-x" counts as body text, not as an option.
TEST(LiveContextCommands, SaveAmendDownload) {
    TempHome th;
    make_repo(th.work());
    auto save = run_zor({"live", "context-save", "a1", "fixed", "the", "-x", "flag"});
    EXPECT_EQ(save.exit_code, 0) << save.err;
    EXPECT_EQ(save.out, "SAVED:a1\n");
    // The stored file ends with a "---" line followed by the joined body.
    EXPECT_TRUE(read_file(context_file("a1")).value().ends_with("---\nfixed the -x flag\n"));

    auto amend = run_zor({"live", "amend-signoff", "a1", "more", "notes"});
    EXPECT_EQ(amend.exit_code, 0) << amend.err;
    EXPECT_EQ(amend.out, "AMENDED:a1\n");

    // A commune file named after the id in the work tree's .claude folder; the download ends with
    // its text.
    write_file(th.work() / ".claude" / "a1-commune.md", "from the drop");
    auto dl = run_zor({"live", "psyche-download", "a1"});
    EXPECT_EQ(dl.exit_code, 0) << dl.err;
    // The download opens with a psyche-stamp tag and carries the saved body, then a "Post-Signoff
    // Amendment (" heading with the amendment after a "---" line, and ends with the commune text
    // after a closing parenthesis.
    EXPECT_TRUE(dl.out.starts_with("<psyche-stamp machine=")) << dl.out;
    EXPECT_NE(dl.out.find("\nfixed the -x flag\n\n## Post-Signoff Amendment ("), std::string::npos);
    EXPECT_NE(dl.out.find("---\nmore notes\n"), std::string::npos);
    EXPECT_TRUE(dl.out.ends_with(")\nfrom the drop\n")) << dl.out;
}

// Each refusal exits 1, writes nothing to standard output and ends standard error with its token.
// Fork refusals use NO_CONTEXT: with an underscore, while download and amend use NO-CONTEXT: with
// a hyphen.
TEST(LiveContextCommands, RefusalsExitNonZeroWithTokens) {
    TempHome th;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"live", "psyche-download", "nobody"}, "NO-CONTEXT:nobody (no stored context)\n"},
        // An id that can hold no context gets the token callers match, not INVALID_ID:.
        {{"live", "psyche-download", "a.b"}, "NO-CONTEXT:a.b (no stored context)\n"},
        {{"live", "psyche-download", "../x"}, "NO-CONTEXT:../x (no stored context)\n"},
        {{"live", "psyche-download"}, "NO-CONTEXT: (psyche-download needs a SELF_ID)\n"},
        {{"live", "context-save", "a1"}, "empty context body\n"},
        {{"live", "context-save", "a/b", "text"}, "INVALID_ID:a/b\n"},
        {{"live", "amend-signoff", "nobody", "x"}, "NO-CONTEXT:nobody (nothing to amend \u2014 no stored context)\n"},
        {{"live", "suppress-drift", "a1", "my.app"}, "INVALID_ID:my.app\n"},
        {{"live", "fork", "nosuch", "lvc"}, "NO_CONTEXT:nosuch (no agents/nosuch/live_context.md \u2014 nothing to fork)\n"},
        {{"live", "fork", "x", "x"}, "INVALID_FORK:x src and new_id must differ\n"},
    };
    for (const auto& c : cases) {
        auto r = run_zor(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(r.err.ends_with(c.err)) << c.args[1] << ": " << r.err;
        // A download with nothing to give stamps nothing: no git warning ahead of its one line.
        if (c.args[1] == "psyche-download") {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // The refused fork made nothing doctor would list, nor a perch for its new id.
    auto doctor = run_zor({"doctor"});
    // Neither the missing source nor the refused new id is listed as a tracked agent by doctor.
    for (const char* id : {"nosuch", "lvc"})
        EXPECT_EQ(doctor.out.find(std::string("tracked:agent:") + id), std::string::npos) << doctor.out;
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "lvc"));
}

TEST(LiveContextCommands, Suppress) {
    TempHome th;
    auto sup = run_zor({"live", "suppress-drift", "a1", "proj"});
    EXPECT_EQ(sup.exit_code, 0) << sup.err;
    EXPECT_EQ(sup.out, "SUPPRESSED:a1 proj\n");
    // The marker's name joins id and project with two underscores: a1 and proj give
    // a1__proj.marker.
    EXPECT_TRUE(fs::exists(th.home() / "suppressions" / "a1__proj.marker"));
}

// A second save into an existing worktree is traced through every git start event: it stays within
// six processes, stages both files in one add, makes one commit and starts no maintenance or gc.
TEST(LiveContextCommands, WarmSaveStartsAtMostSixChildren) {
    TempHome th;
    make_repo(th.work());
    // The .invalid host never resolves, so the save runs with an origin configured but
    // unreachable.
    git(th.work(), {"remote", "add", "origin", "https://example.invalid/proj.git"});
    ASSERT_EQ(run_zor({"live", "context-save", "a1", "cold"}).exit_code, 0);  // makes the seed and worktree
    write_file(agent_dir("a1") / "memformat.xml", "<m/>");  // a second file to stage

    // Every git process, also those git starts itself (automatic maintenance),
    // writes a start event; `hostname` would be found first on PATH and log.
    const auto trace = th.root() / "trace2.json";
    const auto hostname_log = th.root() / "hostname.log";
    const auto shims = th.root() / "shims";
    fs::create_directories(shims);
    // The slow_git fixture is linked in as hostname. With FAKE_GIT_LOG set, any run of it would
    // write hostname_log, and the test expects that file to be absent.
    fs::create_symlink(testsupport::fixture_path("slow_git"), shims / "hostname");
    th.env().unset("COMPUTERNAME");
    th.env().set("GIT_TRACE2_EVENT", trace.string());
    th.env().set("FAKE_GIT_LOG", hostname_log.string());
    th.env().set("PATH", shims.string() + ":" + std::getenv("PATH"));

    auto save = run_zor({"live", "context-save", "a1", "warm"});
    ASSERT_EQ(save.exit_code, 0) << save.err;
    std::vector<std::string> runs;
    std::string events = read_file(trace).value_or("");
    // Each start event line holds that process's argv. The slice from "argv": to the end of the
    // line is kept as one run.
    for (std::size_t at = events.find("\"event\":\"start\""); at != std::string::npos;
         at = events.find("\"event\":\"start\"", at + 1)) {
        auto argv = events.find("\"argv\":", at);
        runs.push_back(events.substr(argv, events.find('\n', argv) - argv));
    }
    std::string all;
    for (const auto& r : runs)
        all += r + "\n";
    EXPECT_LE(runs.size(), 6u) << all;
    EXPECT_EQ(count(all, "\"add\""), 1u) << all;
    // Both staged file names appear next to each other in one argv, so a single add call staged
    // them.
    EXPECT_NE(all.find("\"live_context.md\",\"memformat.xml\""), std::string::npos) << all;
    EXPECT_EQ(count(all, "\"commit\""), 1u) << all;
    EXPECT_EQ(all.find("\"maintenance\",\"run\""), std::string::npos) << all;
    EXPECT_EQ(all.find("\"gc\""), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(hostname_log));
    // The commit subject joins the id and the saved body: "context-save: a1 live_context — warm".
    EXPECT_EQ(git(agent_dir("a1"), {"log", "-1", "--format=%s"}), "context-save: a1 live_context \u2014 warm");
}

// Twenty saves of one agent at once: each commit holds the text its subject
// names (file and commit under one lock), and a save says SAVED only when its
// commit is there.
TEST(LiveContextCommands, ConcurrentSavesCommitEachTextUnderItsOwnLabel) {
    TempHome th;
    make_repo(th.work());
    ASSERT_EQ(run_zor({"live", "context-save", "a1", "first"}).exit_code, 0);  // makes the seed and worktree
    // Twenty saves run at once, each with its own body "text number i", so a commit's subject
    // shows which save made it.
    constexpr int N = 20;
    std::vector<std::future<testsupport::RunResult>> saves;
    for (int i = 0; i < N; ++i)
        saves.push_back(std::async(std::launch::async, [i] {
            return run_zor({"live", "context-save", "a1", "text", "number", std::to_string(i)});
        }));
    std::set<std::string> reported;
    for (int i = 0; i < N; ++i) {
        auto r = saves[i].get();
        // A save either prints SAVED and exits 0, or exits 1 with SAVE_FAILED:a1. Only saves that
        // printed SAVED enter reported.
        if (r.out == "SAVED:a1\n") {
            EXPECT_EQ(r.exit_code, 0);
            reported.insert("text number " + std::to_string(i));
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("SAVE_FAILED:a1 "), std::string::npos) << r.err;
        }
    }
    std::set<std::string> committed;
    // One commit per line, as "<sha> <subject>".
    const std::string log = git(agent_dir("a1"), {"log", "--format=%H %s"});
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        // The last line may have no newline; its end is then the end of the string.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const std::string sha = line.substr(0, line.find(' '));
        const std::string subject = line.substr(sha.size() + 1);
        const std::string head = "context-save: a1 live_context \u2014 ";
        // Skips commits not made by context-save and the seed save whose body is "first".
        if (!subject.starts_with(head) || subject == head + "first")
            continue;
        const std::string label = subject.substr(head.size());
        std::string text = git(agent_dir("a1"), {"show", sha + ":live_context.md"});
        // Trailing newlines are stripped so that the body is the file's last line.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // The file at that commit ends with the subject's label on its own line, so text and
        // subject came from the same save. Insert failing means one label was committed twice.
        EXPECT_TRUE(text.ends_with("\n" + label)) << label << " holds\n" << text;
        EXPECT_TRUE(committed.insert(label).second) << label << " committed twice";
    }
    // Exactly the saves that printed SAVED have commits: none reported without a commit and none
    // committed while reporting failure.
    EXPECT_EQ(committed, reported);
    // With N = 20, at least 10 saves must land.
    EXPECT_GE(reported.size(), std::size_t(N) / 2) << "most saves should land even on a loaded machine";
}

// Eight forks onto one new id at once: one claims the id, forks and starts it;
// the others meet COLLISION: before they write anything.
TEST(LiveContextCommands, ForksOntoOneIdAtOnceLetOneThrough) {
    TempHome th;
    make_repo(th.work());
    testsupport::FakeClaude fake(th.root());
    // The fake CLI answers "ready" to any call whose arguments include --session-id.
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    wrapper_test::StopOnExit stop_guard{"forknew"};
    ASSERT_EQ(run_zor({"live", "context-save", "forksrc", "what forksrc knows"}).exit_code, 0);
    constexpr int N = 8;
    std::vector<std::future<testsupport::RunResult>> forks;
    for (int i = 0; i < N; ++i)
        forks.push_back(std::async(std::launch::async, [] {
            return run_zor({"live", "fork", "forksrc", "forknew", "--period", "600"});
        }));
    int forked = 0;
    int collisions = 0;
    for (auto& f : forks) {
        auto r = f.get();
        // No fork, winner or loser, logs a failed tracked commit.
        EXPECT_EQ(r.err.find("[fork] tracked commit failed"), std::string::npos) << r.err;
        if (r.out.starts_with("FORKED:forksrc -> forknew\n")) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            ++forked;
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_TRUE(r.err.ends_with("COLLISION:forknew already has a perch (use a different new_id)\n")) << r.err;
            ++collisions;
        }
    }
    EXPECT_EQ(forked, 1);
    EXPECT_EQ(collisions, N - 1);
    // The winner's context equals the source's, and the new worktree's last commit is a
    // context-save whose body is "fork".
    EXPECT_EQ(read_file(context_file("forknew")), read_file(context_file("forksrc")));
    EXPECT_EQ(git(agent_dir("forknew"), {"log", "-1", "--format=%s"}), "context-save: forknew live_context \u2014 fork");
}
