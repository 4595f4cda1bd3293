/*
 * Tests the helpers a poll relies on. They scan a project's `.claude` directory for one agent's
 * drop files, hold back repeat announcements across scans, compose the `file_drop` event envelope,
 * rewrite `listen` argv, cap the loop deadline by the next alarm and read the hand-off-child flag.
 * Most tests call one helper with hand-built input; the scan tests build temporary directory trees
 * first. The dedupe test threads one `emitted` set through successive calls, so the order of those
 * calls is what it checks.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "common/events/event_line.hpp"
#include "support/guards.hpp"
#include "zor/poll_support.hpp"

namespace fs = std::filesystem;
using namespace zor::poll_support;

// The signoff file is written before the commune file, yet the commune drop comes first once both
// exist, so the order is fixed by kind, not by creation. `y-commune.md` belongs to another agent
// and is never returned for "x".
TEST(DropScan, FindsOwnRegularDropFilesCommuneFirst) {
    testsupport::TempDir project;
    // A project with no `.claude` directory yields an empty list rather than an error.
    EXPECT_TRUE(scan_drop_files(project.path(), "x").empty());  // no .claude at all

    auto claude = project.path() / ".claude";
    testsupport::write_file(claude / "x-signoff.md", "bye");
    auto only = scan_drop_files(project.path(), "x");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].kind, "signoff");

    testsupport::write_file(claude / "x-commune.md", "hello");
    testsupport::write_file(claude / "y-commune.md", "other agent");
    auto both = scan_drop_files(project.path(), "x");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].kind, "commune");
    EXPECT_TRUE(both[0].path.ends_with("/.claude/x-commune.md"));
    EXPECT_EQ(both[1].kind, "signoff");
    EXPECT_TRUE(both[1].path.ends_with("/.claude/x-signoff.md"));
    // Every returned path is checked for a backslash and for a `//?/` prefix; neither may appear.
    for (const auto& d : both) {
        EXPECT_EQ(d.path.find('\\'), std::string::npos);
        EXPECT_EQ(d.path.find("//?/"), std::string::npos);
    }
}

// A backslash is part of a name here: turning it into "/" would name another
// file, which the Psyche wrapper would read and delete.
TEST(DropScan, KeepsPathsVerbatim) {
    testsupport::TempDir root;
    // The expected value is `fs::path::string()` of the same path, so the backslash inside the
    // directory name must survive unchanged.
    auto project = root.path() / "a\\b";
    testsupport::write_file(project / ".claude" / "x-commune.md", "hello");
    auto drops = scan_drop_files(project, "x");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].path, (project / ".claude" / "x-commune.md").string());

    // With a 0xff byte in the directory name, the scan announces nothing rather than an altered
    // path.
    auto odd = root.path() / "bad\xff";
    testsupport::write_file(odd / ".claude" / "x-commune.md", "hello");
    EXPECT_TRUE(scan_drop_files(odd, "x").empty());
}

// The Psyche wrapper reads and then deletes the file a drop names: a link or
// a directory planted under that name is never announced.
TEST(DropScan, IgnoresLinksAndNonFiles) {
    testsupport::TempDir project;
    auto claude = project.path() / ".claude";
    testsupport::write_file(project.path() / "secret.txt", "keep");
    fs::create_directories(claude);
    // The commune name is a link to a regular file and the signoff name is a directory; neither
    // one counts as a drop.
    fs::create_symlink(project.path() / "secret.txt", claude / "x-commune.md");
    fs::create_directory(claude / "x-signoff.md");
    EXPECT_TRUE(scan_drop_files(project.path(), "x").empty());

    // Nor a drop behind a `.claude` that is a link: it would be taken from
    // another directory.
    testsupport::TempDir linked;
    testsupport::write_file(project.path() / "elsewhere" / "x-commune.md", "hello");
    fs::create_directory_symlink(project.path() / "elsewhere", linked.path() / ".claude");
    EXPECT_TRUE(scan_drop_files(linked.path(), "x").empty());
}

// `dedupe_drops` returns only drops whose path is not yet in `emitted` and adds them to it. A path
// that is absent from a scan leaves the set, so a file that goes away and comes back is announced
// again.
TEST(DropDedupe, AnnouncesOncePerPresence) {
    const Drop c{"commune", "C:/x/.claude/x-commune.md"};
    const Drop s{"signoff", "C:/x/.claude/x-signoff.md"};
    std::set<std::string> emitted;
    EXPECT_EQ(dedupe_drops(emitted, {c, s}), (std::vector<Drop>{c, s}));
    EXPECT_EQ(emitted, (std::set<std::string>{c.path, s.path}));

    emitted.clear();
    using V = std::vector<Drop>;
    // Traced in order: {c} is new, so it is returned. {c} again is still present, so nothing is
    // returned. {} removes c from the set. {c} is then new again and returned. {c, c} is already
    // emitted, so both copies yield nothing.
    const std::pair<V, V> steps[] = {{{c}, {c}}, {{c}, {}}, {{}, {}}, {{c}, {c}}, {{c, c}, {}}};
    for (const auto& [scan, expected] : steps)
        EXPECT_EQ(dedupe_drops(emitted, scan), expected);
    EXPECT_EQ(emitted, std::set<std::string>{c.path});
    // An empty scan empties the set entirely.
    dedupe_drops(emitted, {});
    EXPECT_TRUE(emitted.empty());
}

// Attribute values are entity-escaped on composition, and `parse_event_from_attr` reverses the
// escaping to recover the original `from`.
TEST(DropEvent, ComposedEscapedAndReadBack) {
    auto plain = compose_file_drop_event("signoff", "/tmp/.claude/x-signoff.md", "x");
    EXPECT_EQ(plain, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"/tmp/.claude/x-signoff.md\" from=\"x\"></EVENT>");
    EXPECT_TRUE(common::events::event_line::body_is_typed_event_envelope(plain));
    EXPECT_TRUE(common::events::event_line::is_file_drop_envelope(plain));

    auto odd = compose_file_drop_event("commune", "/p<q>&\"r/.claude/x-commune.md", "weird&from<x>");
    for (const char* entity : {"&lt;", "&gt;", "&amp;", "&quot;"})
        EXPECT_NE(odd.find(entity), std::string::npos) << entity;
    EXPECT_EQ(common::events::event_line::parse_event_from_attr(odd), "weird&from<x>");
}

// When both flags are true, only `--psyche` is appended; `--live` is dropped.
TEST(ListenArgv, Rewrites) {
    using V = std::vector<std::string>;
    EXPECT_EQ(rewrite_listen_argv("scratch", false, false), (V{"poll", "scratch", "listen"}));
    EXPECT_EQ(rewrite_listen_argv("x", true, false), (V{"poll", "x", "listen", "--live"}));
    EXPECT_EQ(rewrite_listen_argv("t-psyche", false, true), (V{"poll", "t-psyche", "listen", "--psyche"}));
    EXPECT_EQ(rewrite_listen_argv("t", true, true), (V{"poll", "t", "listen", "--psyche"}));
}

// The deadline is now plus the timeout in milliseconds, but no later than the next alarm's epoch
// second. `near` allows 5 ms early and 1 s late, which absorbs the gap between the two clocks and
// the test's own running time.
TEST(LoopDeadline, CappedByNextAlarm) {
    using namespace std::chrono;
    auto near = [](steady_clock::time_point got, steady_clock::time_point want) {
        return got >= want - milliseconds(5) && got <= want + seconds(1);
    };
    auto now_s = common::core::time::now_epoch_secs();
    auto t0 = steady_clock::now();
    // With a 500 ms timeout and an alarm 2 s away, the timeout is the earlier limit and wins.
    EXPECT_TRUE(near(compute_loop_deadline(500, now_s + 2), t0 + milliseconds(500)));
    // An alarm due now, or 100 s in the past, pulls the deadline to now instead of into the past.
    EXPECT_TRUE(near(compute_loop_deadline(5000, now_s), t0));
    EXPECT_TRUE(near(compute_loop_deadline(5000, now_s - 100), t0));
    EXPECT_TRUE(near(compute_loop_deadline(1000, std::nullopt), t0 + milliseconds(1000)));
    // A huge timeout neither overflows nor wraps into the past.
    EXPECT_GT(compute_loop_deadline(UINT64_MAX, std::nullopt), t0 + hours(24));
}

// Only `ZOR_HANDOFF_CHILD` decides the result. The other wrapper variables set here do not make it
// true. An empty value counts as set, while a value holding the byte 0xff reads as false.
TEST(HandoffChild, ReadsOnlyItsVariable) {
    testsupport::EnvGuard env;
    env.unset("ZOR_HANDOFF_CHILD").set("ZOR_UNDER_WRAPPER", "1").set("ZOZ_WRAPPER_HANDOFF", "1");
    EXPECT_FALSE(is_handoff_child());
    env.set("ZOR_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
    env.set("ZOR_HANDOFF_CHILD", "\xff");
    EXPECT_FALSE(is_handoff_child());
}
