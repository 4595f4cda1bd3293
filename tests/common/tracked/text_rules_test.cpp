// Pure text rules of the tracked store: ids, error texts, subjects, session rows,
// porcelain parsers.
#include <gtest/gtest.h>

#include <utf8cpp/utf8.h>

#include "common/tracked/error.hpp"
#include "common/tracked/session.hpp"
#include "common/tracked/status.hpp"
#include "common/tracked/text.hpp"

using namespace common::tracked::error;
using namespace common::tracked::session;
using namespace common::tracked::status;
using namespace common::tracked::text;

namespace {

// Counts UTF-8 code points rather than bytes, so a four-byte emoji counts as one and the length
// checks below measure what the capping code counts.
size_t chars(const std::string& s) { return utf8::distance(s.begin(), s.end()); }

}  // namespace

// message() is the human text and debug() the variant name with its payload quoted; the io case
// compares against the error_code's own message, so the check holds whatever text the platform
// gives for that code.
TEST(TrackedErrors, DisplayTexts) {
    EXPECT_EQ(TrackedError::git_unavailable().message(), "git unavailable \u2014 tracked-dir not versioned");
    EXPECT_EQ(TrackedError::git_failed("boom").message(), "git failed: boom");
    EXPECT_EQ(TrackedError::io(std::make_error_code(std::errc::permission_denied)).message(),
              "io error: " + std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(TrackedError::invalid_id("../etc").message(), "invalid id: ../etc (must match [A-Za-z0-9_-]+)");
    // message() keeps the detail verbatim, trailing newline included; one_line() in the next test
    // is the form without it.
    EXPECT_EQ(TrackedError::worktree_failed("fatal: x\n").message(), "worktree add failed: fatal: x\n");
    EXPECT_EQ(TrackedError::invalid_trigger("gibberish").message(),
              "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)");
    EXPECT_EQ(TrackedError::invalid_id("x").debug(), "InvalidId(\"x\")");
    EXPECT_EQ(TrackedError::git_unavailable().debug(), "GitUnavailable");
}

// One line of a failure keeps git's verdict wherever git put it: last after
// progress lines, first before its advice.
TEST(TrackedErrors, OneLineKeepsGitsFirstAndLastLine) {
    struct Case {
        std::string detail;
        std::string one_line;
    };
    // Blank lines are skipped, and the first and last non-blank lines are joined with " … ", so
    // the middle advice line of the lock case is dropped. A single line loses only its newline,
    // and an all-blank detail leaves the prefix with no trailing space.
    const std::vector<Case> cases{
        {"fatal: x\n", "worktree add failed: fatal: x"},
        {"Preparing worktree (checking out 'a-x')\nfatal: '../agents/x' already exists\n",
         "worktree add failed: Preparing worktree (checking out 'a-x') \u2026 fatal: '../agents/x' already exists"},
        {"fatal: Unable to create 'i.lock': File exists.\n\nAnother git process seems to be running.\n"
         "remove the file manually to continue.\n",
         "worktree add failed: fatal: Unable to create 'i.lock': File exists. \u2026 remove the file manually to "
         "continue."},
        {"\n  \n", "worktree add failed:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrackedError::worktree_failed(c.detail).one_line(), c.one_line) << c.detail;
    // A variant without multi-line detail has a one_line() equal to its message().
    EXPECT_EQ(TrackedError::git_unavailable().one_line(), TrackedError::git_unavailable().message());
}

// Only the first line counts, trimmed of spaces and a trailing carriage return; a blank first line
// gives "" even when later lines have text.
TEST(TrackedCommitSubject, CapShort50) {
    EXPECT_EQ(cap_short_50(""), "");
    EXPECT_EQ(cap_short_50("   "), "");
    EXPECT_EQ(cap_short_50("\n\n"), "");
    EXPECT_EQ(cap_short_50("  \nlater lines"), "");
    EXPECT_EQ(cap_short_50("short body"), "short body");
    EXPECT_EQ(cap_short_50(" first\r\nsecond"), "first");
    // Exactly 50 characters pass unchanged; 60 become 50 plus an ellipsis.
    EXPECT_EQ(cap_short_50(std::string(50, 'a')), std::string(50, 'a'));
    EXPECT_EQ(cap_short_50(std::string(60, 'a')), std::string(50, 'a') + "\u2026");
    // 51 four-byte characters (204 bytes) are capped by code point: 50 of them plus the ellipsis
    // make 51 code points, and the result stays valid UTF-8, so no sequence is cut in half.
    std::string four;
    for (int i = 0; i < 51; ++i)
        four += "\U0001F600";
    std::string capped = cap_short_50(four);
    EXPECT_TRUE(utf8::is_valid(capped.begin(), capped.end()));
    EXPECT_EQ(chars(capped), 51u);
    EXPECT_TRUE(capped.ends_with("\u2026"));
}

// The subject is "kind: agent action — summary". Each kind passes through as given.
TEST(TrackedCommitSubject, Compose) {
    for (const char* kind : {"commune", "signoff", "echo", "context-save", "amend-signoff", "sessions", "migrate"}) {
        std::string s = compose_commit_subject(kind, "ag", "echo", "ok");
        EXPECT_TRUE(s.starts_with(kind)) << s;
        EXPECT_NE(s.find("ag echo \u2014 ok"), std::string::npos) << s;
    }
    // An empty or whitespace-only summary drops the " — " part altogether.
    EXPECT_EQ(compose_commit_subject("commune", "ag", "echo", ""), "commune: ag echo");
    EXPECT_EQ(compose_commit_subject("signoff", "ag", "init_signoff", "  \n  "), "signoff: ag init_signoff");
    EXPECT_EQ(compose_commit_subject("commune", "ag", "echo", "phase 24 wave 2 done"),
              "commune: ag echo \u2014 phase 24 wave 2 done");
    EXPECT_EQ(compose_commit_subject("commune", "ag", "echo", "first\nsecond"), "commune: ag echo \u2014 first");
    // The summary goes through the same 50 cap: after "— " come 50 'a's and the ellipsis, 51 code
    // points in all.
    std::string longer = compose_commit_subject("commune", "ag", "echo", std::string(60, 'a'));
    std::string tail = longer.substr(longer.find("\u2014 ") + std::string("\u2014 ").size());
    EXPECT_EQ(chars(tail), 51u);
    EXPECT_TRUE(longer.ends_with("\u2026"));
}

// Matching is exact and case-sensitive, with no trimming. "migrate" is a commit kind but not a
// trigger.
TEST(SessionRows, TriggerSet) {
    for (const char* ok : {"boot", "pulse", "commune", "signoff"})
        EXPECT_TRUE(validate_trigger(ok));
    for (const char* bad : {"", "BOOT", "heartbeat", "pulse ", "gibberish", "migrate"})
        EXPECT_FALSE(validate_trigger(bad)) << bad;
}

// Keys come in the order ts, session_uuid, trigger, with no spaces, and the row ends in one
// newline.
TEST(SessionRows, ComposeFixtureRow) {
    std::string row = compose_session_line("2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678", "pulse");
    EXPECT_EQ(row,
              "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"e0616fa0-1234-5678-9abc-def012345678\","
              "\"trigger\":\"pulse\"}\n");
    EXPECT_EQ(row.size(), 102u);

    // A newline inside a value is escaped as \n, so each row stays on a single line.
    std::string odd = compose_session_line("t", "a\nb\nc", "boot");
    EXPECT_EQ(std::count(odd.begin(), odd.end(), '\n'), 1);
    EXPECT_NE(odd.find("a\\nb\\nc"), std::string::npos);
    // Bytes that are not UTF-8 are replaced rather than thrown on.
    EXPECT_NO_THROW(compose_session_line("t", "bad\xff", "boot"));
}

// Lines that fail to parse are dropped, and the rows around them keep their order.
TEST(SessionRows, ParseKeepsOrderAndDropsBadLines) {
    std::string text = compose_session_line("t", "a", "boot") + "not json\n" + compose_session_line("t", "b", "boot") +
                       compose_session_line("t", "c", "boot");
    auto rows = parse_session_lines(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (SessionEntry{"t", "a", "boot"}));
    EXPECT_EQ(rows[1].session_uuid, "b");
    EXPECT_EQ(rows[2].session_uuid, "c");

    // Rejected: repeated key, missing key, non-string value, trailing garbage.
    // Accepted: a carriage return after the object, unknown extra keys.
    const std::string lines =
        "{\"ts\":\"t\",\"session_uuid\":\"d\",\"trigger\":\"boot\",\"trigger\":\"pulse\"}\n"
        "{\"ts\":\"t\",\"session_uuid\":\"e\"}\n"
        "{\"ts\":1,\"session_uuid\":\"f\",\"trigger\":\"boot\"}\n"
        "{\"ts\":\"t\",\"session_uuid\":\"g\",\"trigger\":\"boot\"} x\n"
        "{\"ts\":\"t\",\"session_uuid\":\"h\",\"trigger\":\"boot\"}\r\n"
        "\n"
        "{\"ts\":\"t\",\"session_uuid\":\"i\",\"trigger\":\"boot\",\"extra\":3}";
    // Of the seven lines, only h and i survive. The blank line yields nothing, and the last line
    // parses without a closing newline.
    rows = parse_session_lines(lines);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].session_uuid, "h");
    EXPECT_EQ(rows[1].session_uuid, "i");
}

// Blocks are split by blank lines and each starts with "worktree <path>". A "bare" line sets the
// third field, a "branch" line fills the second, and the HEAD line is not kept.
TEST(WorktreePorcelain, BlocksAndFlags) {
    const std::string sha(40, 'a');
    std::string listing = "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/x\nHEAD " + sha +
                          "\nbranch refs/heads/a-x\n\n";
    auto entries = parse_worktree_porcelain(listing);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (RawWorktreeEntry{"/tmp/seed", std::nullopt, true, false}));
    EXPECT_EQ(entries[1], (RawWorktreeEntry{"/tmp/agents/x", "refs/heads/a-x", false, false}));

    // A "prunable <reason>" line sets the flag only for the block it sits in.
    std::string prunable = "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/x\nHEAD " + sha +
                           "\nbranch refs/heads/a-x\nprunable gitdir file points to non-existent location\n\n";
    entries = parse_worktree_porcelain(prunable);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].prunable);
    EXPECT_TRUE(entries[1].prunable);

    // CRLF line endings parse the same as LF. A block with no HEAD line is still kept.
    entries = parse_worktree_porcelain("worktree /tmp/seed\r\nbare\r\n\r\nworktree /tmp/agents/x\r\n"
                                       "branch refs/heads/a-x\r\n\r\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].bare);
    EXPECT_EQ(entries[1].branch, "refs/heads/a-x");

    // Empty input gives no entries, and a block without a "worktree" line is dropped.
    EXPECT_TRUE(parse_worktree_porcelain("").empty());
    EXPECT_TRUE(parse_worktree_porcelain("HEAD abc\ndetached\n\n").empty());
}

// "refs/heads/a-<id>" maps to Agent and "refs/heads/p-<id>" to Project. Any other prefix, an empty
// id, or a missing refs/heads/ gives nothing.
TEST(WorktreePorcelain, ReverseMapBranch) {
    using P = std::pair<WorktreeScope, std::string>;
    EXPECT_EQ(reverse_map_branch("refs/heads/a-agent_1"), (P{WorktreeScope::Agent, "agent_1"}));
    EXPECT_EQ(reverse_map_branch("refs/heads/p-vivizo"), (P{WorktreeScope::Project, "vivizo"}));
    for (const char* none : {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "refs/heads/p-", "a-agent_1"})
        EXPECT_FALSE(reverse_map_branch(none).has_value()) << none;
}

// The name is taken from between "worktrees/" and ':' on lines that start with "Removing" once
// trimmed; the indented beta line still counts. A line that only mentions worktrees/ is ignored.
TEST(WorktreePorcelain, PruneOrphans) {
    auto names = parse_prune_orphans(
        "Removing worktrees/alpha: gitdir file points to non-existent location\n"
        "  Removing worktrees/beta: gitdir file points to non-existent location  \n"
        "something else worktrees/gamma\n");
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(parse_prune_orphans("").empty());
    EXPECT_TRUE(parse_prune_orphans("\n").empty());
}
