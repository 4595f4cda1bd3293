/*
 * Tests the agent-id roster: how file_mtime_iso renders times, how bump and bump_at update the
 * JSON roster, and how read_from and write_to round trip it. Each test runs inside a TempHome, so
 * bump and read_global use the roster file under that home's work directory. The tests check which
 * bump kinds move last_used and that 32 bumps at once all survive under the roster directory's
 * lock. They also check that each refusal (a linked folder, a lock held past ROSTER_LOCK_PATIENCE,
 * an unwritable path) leaves the file untouched. Finally, read_from is fed both roster forms and
 * hostile content to show which entries it keeps.
 */
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utime.h>

#include "common/core/lock.hpp"
#include "live/agent_ids.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace live::agent_ids;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// Sets both the access and modification times to secs. This helper uses ASSERT, so a failure
// returns from the helper and is recorded, but the calling test keeps running with the old time.
void set_mtime(const fs::path& p, std::int64_t secs) {
    struct utimbuf t{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

}  // namespace

TEST(AgentIdsTimes, MtimeOfMissingFileIsTheEpoch) {
    TempHome h;
    // A file that does not exist gives the zero-seconds time, not an error, so callers always get
    // a timestamp string.
    EXPECT_EQ(file_mtime_iso(h.work() / "missing"), "1970-01-01T00:00:00Z");
    write_file(h.work() / "f", "x");
    // The pinned seconds value must render as exactly this UTC string with a trailing Z and second
    // precision.
    set_mtime(h.work() / "f", 1779264000);
    EXPECT_EQ(file_mtime_iso(h.work() / "f"), "2026-05-20T08:00:00Z");
}

TEST(AgentIdsBump, StartCreatesPrettyVersion2FileWithParents) {
    TempHome h;
    // bump writes to the default roster path. The folders above that path do not exist yet and
    // must be created.
    bump("alpha", BumpKind::Start);
    auto text = read_file(h.work() / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_TRUE(text);
    auto st = read_global();
    ASSERT_EQ(st.ids.size(), 1u);
    // last_active is stamped at bump time, so it is read back and spliced into the expected bytes
    // instead of being known in advance.
    std::string t = st.ids[0].last_active;
    EXPECT_EQ(t.back(), 'Z');
    // The exact bytes fix two-space indentation, the key order version, ids, last_used, one object
    // per id, and no trailing newline.
    EXPECT_EQ(*text, "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"alpha\",\n      \"last_active\": \"" + t +
                         "\"\n    }\n  ],\n  \"last_used\": \"alpha\"\n}");
    // An empty state still renders every key: an empty ids array and an empty last_used.
    EXPECT_EQ(render_roster(AgentIdsState{}), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST(AgentIdsBump, OnlyStartAndReviveMoveLastUsed) {
    TempHome h;
    fs::path p = h.work() / "r.json";
    bump_at(p, "a", BumpKind::Start);
    // These three kinds only refresh b's entry. Each repeat finds the same entry instead of adding
    // one, and last_used keeps the value set by Start.
    for (auto kind : {BumpKind::Commune, BumpKind::ReAttach, BumpKind::EchoCommune})
        bump_at(p, "b", kind);
    auto st = read_from(p);
    EXPECT_EQ(st.last_used, "a");
    ASSERT_EQ(st.ids.size(), 2u);  // one entry per id, whatever the number of bumps
    // A new id is appended after the existing ones, so b follows a.
    EXPECT_EQ(st.ids[1].id, "b");
    // Revive, like Start, moves last_used to the bumped id.
    bump_at(p, "c", BumpKind::Revive);
    EXPECT_EQ(read_from(p).last_used, "c");
}

TEST(AgentIdsBump, TouchesOnlyTheBumpedEntry) {
    TempHome h;
    fs::path p = h.work() / "r.json";
    AgentIdsState st;
    st.ids = {{"a", "2020-01-01T00:00:00Z"}, {"b", "2020-02-02T00:00:00Z"}};
    st.last_used = "b";
    // The file is seeded with old stamps so that a refreshed stamp is detectable.
    ASSERT_TRUE(write_to(p, st));
    bump_at(p, "a", BumpKind::Commune);
    auto got = read_from(p);
    ASSERT_EQ(got.ids.size(), 2u);
    // Only a's stamp is refreshed; b's stamp and last_used pass through unchanged.
    EXPECT_NE(got.ids[0].last_active, "2020-01-01T00:00:00Z");
    EXPECT_EQ(got.ids[1].last_active, "2020-02-02T00:00:00Z");
    EXPECT_EQ(got.last_used, "b");
}

// Each bump holds the roster's lock from its read to its write, so bumps at
// once of several writers all land.
TEST(AgentIdsBump, BumpsAtOnceAllLand) {
    TempHome h;
    const fs::path p = h.work() / ".claude" / "LIVE_AGENT_IDS.json";
    std::vector<std::thread> writers;
    // Each of the 32 threads bumps its own id. If a read-modify-write ran outside the lock, a
    // later writer would overwrite an earlier one's id and the count would drop below 32.
    for (int i = 0; i < 32; ++i)
        writers.emplace_back([&p, i] { (void)bump_at(p, "a" + std::to_string(i), BumpKind::Commune); });
    for (auto& t : writers)
        t.join();
    // Collecting into a set checks that every id arrived, whatever order the writers landed in.
    std::set<std::string> ids;
    for (const auto& e : read_from(p).ids)
        ids.insert(e.id);
    EXPECT_EQ(ids.size(), 32u);
}

// A `.claude` that is a link (a cloned repository can carry one) is never
// written through.
TEST(AgentIdsBump, ALinkedRosterDirectoryIsLeftAlone) {
    TempHome h;
    const fs::path elsewhere = h.root() / "linked-target";
    fs::create_directories(elsewhere);
    // The roster folder is replaced by a symlink to a directory outside the work tree.
    fs::create_directory_symlink(elsewhere, h.work() / ".claude");
    auto r = bump("alpha", BumpKind::Start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, ".claude is a symbolic link; LIVE_AGENT_IDS.json left alone");
    // failed is false, so this refusal counts as a deliberate skip rather than an error the caller
    // must surface.
    EXPECT_FALSE(r.error().failed);
    // Nothing, not even a folder or lock file, was created through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The same id at a path outside the link still writes, so the refusal comes from the link, not
    // from the id.
    EXPECT_TRUE(bump_at(h.work() / "r.json", "alpha", BumpKind::Start)) << "a roster of its own is written";
}

TEST(AgentIdsBump, MalformedRosterIsReplacedAndInvalidIdsAreNotWritten) {
    TempHome h;
    fs::path p = h.work() / "r.json";
    write_file(p, "{not valid json");
    testing::internal::CaptureStderr();
    auto st = read_from(p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st.ids.empty());
    EXPECT_EQ(st.last_used, "");
    EXPECT_EQ(st.version, 2u);
    // rfind at position 0 checks that the text is a prefix. The parser's own detail after the
    // colon is not pinned.
    EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + p.string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(" \u2014 treating as empty\n"), std::string::npos) << err;

    // A hand's typo costs no entry: the file is set aside, with its line, first.
    testing::internal::CaptureStderr();
    // A bump over a malformed file succeeds: it moves the bad file aside first, so nothing is
    // lost.
    EXPECT_TRUE(bump_at(p, "fresh", BumpKind::Commune));
    err = testing::internal::GetCapturedStderr();
    auto after = read_from(p);
    ASSERT_EQ(after.ids.size(), 1u);
    EXPECT_EQ(after.ids[0].id, "fresh");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(h.work()))
        if (e.path().filename().string().starts_with("r.json.unreadable-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << err;
    // The set-aside copy keeps the original bytes unchanged.
    EXPECT_EQ(read_file(aside[0]), "{not valid json");
    // This warning differs from the read-time message above. It names both the original path and
    // the set-aside path.
    EXPECT_EQ(err.rfind("WARNING: malformed JSON at " + p.string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find("; moved it to " + aside[0].string() + " and started a fresh one\n"), std::string::npos) << err;

    // An id containing a path separator is not written, so last_used stays empty even though Start
    // would otherwise set it.
    bump_at(p, "../escape", BumpKind::Start);
    EXPECT_EQ(read_from(p).last_used, "");
}

// A writer that keeps the lock past the wait (stopped, or slow) must not
// have the next one write around it: its older read would then replace the
// update. The wait that runs out writes nothing and says so.
TEST(AgentIdsBump, ALockHeldPastTheWaitWritesNothing) {
    TempHome h;
    const fs::path p = h.work() / ".claude" / "LIVE_AGENT_IDS.json";
    ASSERT_TRUE(bump_at(p, "before", BumpKind::Start));
    const std::string kept = read_file(p).value_or("");
    {
        // Taking FileLock::directory on the roster's parent blocks the same lock that bump_at
        // waits for.
        auto held = common::core::lock::FileLock::directory(p.parent_path());
        ASSERT_TRUE(held);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = bump_at(p, "late", BumpKind::Commune);
        // bump_at must wait at least ROSTER_LOCK_PATIENCE before giving up. The message below
        // reports that wait as 10s.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, ROSTER_LOCK_PATIENCE);
        ASSERT_FALSE(r);
        // failed is true here, unlike the symlink refusal, so the caller reports it as an error.
        EXPECT_TRUE(r.error().failed);
        EXPECT_EQ(r.error().message,
                  "LIVE_AGENT_IDS.json not updated: another process held the lock of " + p.parent_path().string() +
                      " for 10s");
        // The roster keeps its earlier bytes exactly; the stale read did not overwrite it.
        EXPECT_EQ(read_file(p).value_or(""), kept);
    }
    // Once the lock's scope has closed, the same bump goes through and adds a second id.
    EXPECT_TRUE(bump_at(p, "late", BumpKind::Commune));
    EXPECT_EQ(read_from(p).ids.size(), 2u);
}

// A roster that could not be written is a refusal the caller reports, as a
// lock not had is: a .claude that is a file, and a write past the file-size
// limit (what a full disk or a read-only folder gives root too).
TEST(AgentIdsBump, ARosterThatCouldNotBeWrittenIsAFailure) {
    TempHome h;
    // A regular file where the parent folder belongs makes creating that folder fail.
    write_file(h.work() / "blocked", "a file where the folder would be");
    auto no_dir = bump_at(h.work() / "blocked" / "LIVE_AGENT_IDS.json", "alpha", BumpKind::Commune);
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().failed);
    // Only the prefix is pinned, because the system's reason text follows it.
    EXPECT_TRUE(no_dir.error().message.starts_with("LIVE_AGENT_IDS.json not updated: could not make " +
                                                   (h.work() / "blocked").string() + ": "))
        << no_dir.error().message;

    const fs::path p = h.work() / ".claude" / "LIVE_AGENT_IDS.json";
    ASSERT_TRUE(bump_at(p, "before", BumpKind::Start));
    const std::string kept = read_file(p).value_or("");
    // r is declared outside the scope so the result outlives the size limit, which is lifted
    // before the asserts run.
    std::expected<void, BumpRefusal> r;
    {
        // For this scope the process may write files of at most 16 bytes, so the roster write
        // fails with the system's "File too large".
        testsupport::FileSizeLimit limit(16);
        r = bump_at(p, "late", BumpKind::Commune);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().failed);
    EXPECT_EQ(r.error().message, "LIVE_AGENT_IDS.json not updated: could not write it in " + p.parent_path().string() +
                                     ": File too large");
    // The failed write left the previous roster in place.
    EXPECT_EQ(read_file(p).value_or(""), kept);
}

TEST(AgentIdsIo, WriteThenReadRoundTripsThroughMissingDirectories) {
    TempHome h;
    fs::path p = h.work() / "x" / "y" / "r.json";
    AgentIdsState st;
    st.ids = {{"a", "2026-05-10T14:32:00Z"}, {"b", "2026-05-09T09:10:00Z"}};
    st.last_used = "b";
    // write_to creates the missing x/y folders, and the entries read back in their stored order
    // with their stamps.
    ASSERT_TRUE(write_to(p, st));
    auto got = read_from(p);
    ASSERT_EQ(got.ids.size(), 2u);
    EXPECT_EQ(got.ids[0].id, "a");
    EXPECT_EQ(got.ids[0].last_active, "2026-05-10T14:32:00Z");
    EXPECT_EQ(got.ids[1].id, "b");
    EXPECT_EQ(got.ids[1].last_active, "2026-05-09T09:10:00Z");
    EXPECT_EQ(got.last_used, "b");
    // A successful write leaves no .tmp sibling behind.
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));

    // A missing file reads as an empty version 2 state, not as an error.
    auto missing = read_from(h.work() / "nope.json");
    EXPECT_EQ(missing.version, 2u);
    EXPECT_TRUE(missing.ids.empty());
    EXPECT_EQ(missing.last_used, "");
}

TEST(AgentIdsIo, ReadsBothFormsAndDropsWhatCannotBeAnId) {
    TempHome h;
    fs::path p = h.work() / "r.json";
    struct Case {
        const char* text;
        // An empty expected stamp means read_from must fall back to the file's mtime, which the
        // loop pins.
        std::vector<std::pair<std::string, std::string>> want;  // id, last_active ("" = file mtime)
        std::string last_used;
        // A missing version key, a non-object top level, or an invalid version such as -3 read as
        // 1. An explicit 2 reads as 2.
        unsigned version;
    } cases[] = {
        {R"({"ids":[],"last_used":""})", {}, "", 1},
        {R"({"ids":["b","a"],"last_used":"a"})", {{"b", ""}, {"a", ""}}, "a", 1},
        {R"({"version":2,"ids":[{"id":"x","last_active":"2026-01-01T00:00:00Z","extra":1}],"last_used":"x","more":0})",
         {{"x", "2026-01-01T00:00:00Z"}}, "x", 2},
        {R"({"version":2,"ids":[{"id":"x"},{"id":"y","last_active":""}]})", {{"x", ""}, {"y", ""}}, "", 2},
        // mixed forms, other types and unusable objects
        {R"({"ids":["s",{"id":"o","last_active":"2026-01-01T00:00:00Z"},3,null,{"id":""},{"last_active":"t"}]})",
         {{"s", ""}, {"o", "2026-01-01T00:00:00Z"}}, "", 1},
        // a cloned roster may name anything: only valid identifiers survive
        {R"({"version":2,"ids":["","../../etc","a/b",{"id":"..\\x"},{"id":"ok_1"}]})", {{"ok_1", ""}}, "", 2},
        {R"([1,2])", {}, "", 1},
        {R"({"version":-3,"ids":"nope","last_used":7})", {}, "", 1},
    };
    for (const auto& c : cases) {
        write_file(p, c.text);
        // The mtime is set after each write because write_file changes it, and entries without
        // last_active fall back to it.
        set_mtime(p, 1779264000);
        auto st = read_from(p);
        ASSERT_EQ(st.ids.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(st.ids[i].id, c.want[i].first) << c.text;
            // An empty expected stamp resolves to the string that the pinned mtime renders as.
            EXPECT_EQ(st.ids[i].last_active, c.want[i].second.empty() ? "2026-05-20T08:00:00Z" : c.want[i].second)
                << c.text;
        }
        EXPECT_EQ(st.last_used, c.last_used) << c.text;
        // A wrong-typed ids or last_used is dropped to empty, not treated as a failure of the
        // whole read.
        EXPECT_EQ(st.version, c.version) << c.text;
    }
    write_file(p, "{\"ids\":[\"\xff\"]}");  // not UTF-8: silently empty
    EXPECT_TRUE(read_from(p).ids.empty());
}
