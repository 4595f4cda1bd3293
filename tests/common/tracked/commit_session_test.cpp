// Tracked commits (subject, trailers, file list) and sessions.log with its seal.
#include <gtest/gtest.h>

#include <thread>

#include "common/tracked/commit.hpp"
#include "common/tracked/session.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/text.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::commit;
using namespace common::tracked::error;
using namespace common::tracked::session;
using namespace common::tracked::store;
using namespace common::tracked::text;
using testsupport::TempHome;
using trackedtest::git;

TEST(TrackedCommit, SubjectTrailersAndOnlyNamedFiles) {
    TempHome h;
    // Yields the agent's worktree path, or an error that the assertion prints.
    auto wt = ensure_agent_worktree("ag");
    ASSERT_TRUE(wt.has_value()) << wt.error();
    testsupport::write_file(*wt / "live_context.md", "hello world\n");
    testsupport::write_file(*wt / "memformat.xml", "<m/>\n");
    testsupport::write_file(*wt / "stray.txt", "not named\n");
    const std::string subject = compose_commit_subject("context-save", "ag", "live_context", "with memformat");
    // Only the two named files are passed, so stray.txt must stay out of the commit.
    auto r = commit_agent_payload("ag", {"live_context.md", "memformat.xml"}, subject);
    ASSERT_TRUE(r.has_value()) << r.error();

    const std::string msg = git(*wt, {"log", "-1", "--format=%B"});
    // The message is the subject, then a blank line, then trailers starting with Machine.
    EXPECT_TRUE(msg.starts_with(subject + "\n\nMachine: ")) << msg;
    EXPECT_NE(msg.find("\nProject: work"), std::string::npos) << msg;  // the cwd of TempHome, not the store
    // Author and committer names are both this fixed string, and the author email is
    // TRACKED_COMMITTER_EMAIL.
    EXPECT_EQ(git(*wt, {"log", "-1", "--format=%an <%ae>|%cn"}),
              "vav-edirarudu <" + std::string(TRACKED_COMMITTER_EMAIL) + ">|vav-edirarudu");
    EXPECT_EQ(git(*wt, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
    // The unnamed file is still untracked after the commit.
    EXPECT_EQ(git(*wt, {"status", "--porcelain"}), "?? stray.txt");
}

TEST(TrackedCommit, FailuresMakeNoCommit) {
    TempHome h;
    auto wt = ensure_agent_worktree("ag");
    ASSERT_TRUE(wt.has_value());
    testsupport::write_file(*wt / "a.md", "a\n");
    // The timeout variant with CREATE_TIMEOUT commits in the same way, and the subject's U+2014
    // dash comes back intact from git log.
    ASSERT_TRUE(commit_agent_payload_with_timeout("ag", {"a.md"}, "migrate: ag live_context \u2014 from migration",
                                                  CREATE_TIMEOUT)
                    .has_value());
    EXPECT_EQ(git(*wt, {"log", "-1", "--format=%s"}), "migrate: ag live_context \u2014 from migration");
    const std::string head = git(*wt, {"rev-parse", "HEAD"});

    // A file that does not exist makes git fail, reported as GitFailed.
    auto missing = commit_agent_payload("ag", {"nope.md"}, "x: ag y");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, TrackedErrorKind::GitFailed);
    // Committing a file that has not changed since its last commit also fails as GitFailed.
    auto unchanged = commit_agent_payload("ag", {"a.md"}, "x: ag y");
    ASSERT_FALSE(unchanged.has_value());
    EXPECT_EQ(unchanged.error().kind, TrackedErrorKind::GitFailed);
    // HEAD is unchanged, so neither failure left a commit behind.
    EXPECT_EQ(git(*wt, {"rev-parse", "HEAD"}), head);

    // The id is checked before git runs, and the error equals invalid_id for that id.
    auto invalid = commit_agent_payload("../etc", {"a.md"}, "x");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), TrackedError::invalid_id("../etc"));
}

// git's own words for a path it would not add (LC_ALL=C), a path with a
// quote or a line feed in it included.
TEST(TrackedCommit, APathGitRefusesToAddIsReadFromItsError) {
    const struct {
        const char* err;
        std::optional<std::string> path;
    } cases[] = {
        {"error: invalid path 'd/.GIT'\nerror: unable to add 'd/.GIT' to index\nfatal: adding files failed\n", "d/.GIT"},
        {"error: invalid path 'a'b\nc/.Git'\nerror: unable to add 'a'b\nc/.Git' to index\nfatal: adding files failed\n",
         "a'b\nc/.Git"},
        {"error: 'sub/' does not have a commit checked out\nfatal: adding files failed\n", "sub"},
        {"error: open(\"f\"): Permission denied\nerror: unable to index file 'f'\nfatal: adding files failed\n", "f"},
        {"fatal: Unable to create '/x/index.lock': File exists.\n", std::nullopt},
        {"", std::nullopt},
    };
    // The path is read from git's message: taken whole even when it contains a quote and a line
    // feed, stripped of the trailing slash in the submodule case ('sub/' gives "sub"), and absent
    // for a lock error or empty output, since those name no path.
    for (const auto& c : cases)
        EXPECT_EQ(path_add_refused(c.err), c.path) << c.err;
}

TEST(SessionLog, AppendUpsertsOneRowPerSessionAndTrigger) {
    TempHome h;
    // An unknown trigger is refused before anything is written, so the agent directory is never
    // created.
    auto bad = append_session_entry("ag", "u1", "gibberish");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), TrackedError::invalid_trigger("gibberish"));
    EXPECT_FALSE(fs::exists(trackedtest::agent_dir(h, "ag")));
    auto badid = append_session_entry("../etc", "u1", "boot");
    EXPECT_EQ(badid.error(), TrackedError::invalid_id("../etc"));

    ASSERT_TRUE(append_session_entry("ag", "u1", "boot").has_value());
    const fs::path log = trackedtest::agent_dir(h, "ag") / "sessions.log";
    auto rows = parse_session_lines(*testsupport::read_file(log));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "u1");
    EXPECT_EQ(rows[0].trigger, "boot");

    // Rows are keyed by session and trigger: the second pulse updates the existing pulse row,
    // leaving four rows in first-seen order boot, pulse, commune, signoff.
    for (const char* t : {"pulse", "commune", "signoff", "pulse"})
        ASSERT_TRUE(append_session_entry("ag", "u1", t).has_value());
    rows = parse_session_lines(*testsupport::read_file(log));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].trigger, "boot");
    EXPECT_EQ(rows[1].trigger, "pulse");
    EXPECT_EQ(rows[3].trigger, "signoff");

    // The same pair a second later keeps its place and takes the later time.
    const std::string before = rows[0].ts;
    // Waiting more than a second guarantees that the rewritten boot row's timestamp sorts after
    // the one stored earlier.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(append_session_entry("ag", "u1", "boot").has_value());
    rows = parse_session_lines(*testsupport::read_file(log));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].trigger, "boot");
    EXPECT_GT(rows[0].ts, before);
}

TEST(SessionLog, UnreadableLogIsKeptAside) {
    TempHome h;
    auto wt = ensure_agent_worktree("ag");
    ASSERT_TRUE(wt.has_value());
    // The session id holds a 0xff byte, which is not valid UTF-8, so the existing log cannot be
    // parsed.
    const std::string stored = "{\"ts\":\"t\",\"session_uuid\":\"\xff\",\"trigger\":\"boot\"}\n";
    testsupport::write_file(*wt / "sessions.log", stored);
    ASSERT_TRUE(append_session_entry("ag", "u2", "boot").has_value());
    // The new log holds only the row just appended, and the unreadable one is not carried over.
    EXPECT_EQ(parse_session_lines(*testsupport::read_file(*wt / "sessions.log")).size(), 1u);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(*wt))
        if (e.path().filename().string().starts_with("sessions.log.unreadable-"))
            kept += testsupport::read_file(e.path()) == stored;
    EXPECT_EQ(kept, 1);
}

TEST(SessionLog, ConcurrentAppendsKeepEveryRow) {
    TempHome h;
    ASSERT_TRUE(ensure_agent_worktree("ag").has_value());
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i] { (void)append_session_entry("ag", "s" + std::to_string(i), "pulse"); });
    for (auto& t : threads)
        t.join();
    auto rows = parse_session_lines(*testsupport::read_file(trackedtest::agent_dir(h, "ag") / "sessions.log"));
    EXPECT_EQ(rows.size(), 6u);
}

TEST(SessionLog, SealCommitsOneGenerationAndEmpties) {
    TempHome h;
    auto wt = ensure_agent_worktree("ag");
    ASSERT_TRUE(wt.has_value());
    const std::string count0 = git(*wt, {"rev-list", "--count", "HEAD"});
    // Nothing to seal: no file, then a blank file.
    ASSERT_TRUE(seal_and_rotate("ag", 1).has_value());
    testsupport::write_file(*wt / "sessions.log", "\n  \n");
    ASSERT_TRUE(seal_and_rotate("ag", 1).has_value());
    EXPECT_EQ(git(*wt, {"rev-list", "--count", "HEAD"}), count0);
    EXPECT_EQ(seal_and_rotate("../etc", 1).error(), TrackedError::invalid_id("../etc"));

    for (const char* t : {"boot", "pulse", "commune"})
        ASSERT_TRUE(append_session_entry("ag", "u1", t).has_value());
    // The seal commits the log with the given generation number in its subject, then empties the
    // working file.
    ASSERT_TRUE(seal_and_rotate("ag", 2).has_value());
    EXPECT_EQ(git(*wt, {"log", "-1", "--format=%s"}), "sessions: ag seal gen 2");
    EXPECT_EQ(git(*wt, {"show", "--name-only", "--format=", "HEAD"}), "sessions.log");
    EXPECT_EQ(testsupport::read_file(*wt / "sessions.log"), "");
    // The sealed rows are read back from the committed blob, since the working file is now empty.
    auto sealed = parse_session_lines(git(*wt, {"show", "HEAD:sessions.log"}));
    ASSERT_EQ(sealed.size(), 3u);
    EXPECT_EQ(sealed[2].trigger, "commune");

    // The next generation's boot row opens a fresh file and its own seal commit.
    ASSERT_TRUE(append_session_entry("ag", "u2", "boot").has_value());
    // The row for the next session starts a fresh file, which gets its own seal commit holding
    // only that row.
    ASSERT_TRUE(seal_and_rotate("ag", 3).has_value());
    auto next = parse_session_lines(git(*wt, {"show", "HEAD:sessions.log"}));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].session_uuid, "u2");
}
