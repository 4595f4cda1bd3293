// Migration of the older flat layout and the synthesised tracked agent record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/core/records.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/store.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::error;
using namespace common::tracked::migrate;
using namespace common::tracked::store;
using testsupport::TempHome;
using testsupport::write_file;
using testsupport::read_file;
using trackedtest::git;

namespace {

// The perch record an agent's synthesis reads: <home>/kivery/<id>/info.json. Tests write it there
// to feed synthesize_tracked_info.
fs::path perch_info(const TempHome& h, const std::string& id) { return h.home() / "kivery" / id / "info.json"; }

}  // namespace

// No seed exists yet, so the first ensure_seed both creates it and migrates. <id>.log, <id>.md and
// <id>-memformat.xml move into agents/<id> as daemon.log, live_context.md and memformat.xml.
TEST(LegacyMigration, ColdPathMovesAndCommitsAllThreeFiles) {
    TempHome h;
    const fs::path root = trackedtest::tracked_root(h);
    write_file(root / "old1.log", "daemon log line\n");
    write_file(root / "old1.md", "# live context\n");
    write_file(root / "old1-memformat.xml", "<memformat/>\n");
    // A stem with a space gives no agent: neither "foo bar" nor "foo" gets a folder, and the file
    // stays in the root.
    write_file(root / "foo bar.log", "skip me\n");
    write_file(root / ".git" / "config", "[core]\n");
    write_file(root / "notes.txt", "left alone\n");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    // Only old1 counts: "foo bar.log" is skipped, and notes.txt and .git have none of the three
    // legacy forms.
    EXPECT_NE(err.find("migrated 1 agents to forked layout\n"), std::string::npos) << err;

    const fs::path wt = trackedtest::agent_dir(h, "old1");
    EXPECT_EQ(read_file(wt / "daemon.log"), "daemon log line\n");
    EXPECT_EQ(read_file(wt / "live_context.md"), "# live context\n");
    EXPECT_EQ(read_file(wt / "memformat.xml"), "<memformat/>\n");
    for (const char* gone : {"old1.log", "old1.md", "old1-memformat.xml"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    // The commit subject names the agent and uses an em dash.
    EXPECT_EQ(git(wt, {"log", "-1", "--format=%s"}), "migrate: old1 \u2014 import legacy flat layout");
    // info.json is in the same commit even though no legacy file gave it; migration writes it
    // beside the moved files.
    EXPECT_EQ(git(wt, {"show", "--name-only", "--format=", "HEAD"}),
              "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
    // Everything else in the tracked root stays as it was.
    EXPECT_TRUE(fs::exists(root / "foo bar.log"));
    EXPECT_FALSE(fs::exists(root / "agents" / "foo bar"));
    EXPECT_FALSE(fs::exists(root / "agents" / "foo"));
    EXPECT_EQ(read_file(root / ".git" / "config"), "[core]\n");
    EXPECT_TRUE(fs::exists(root / "notes.txt"));

    // Idempotent: nothing left to move.
    auto again = migrate_legacy(true);
    // A second run finds no flat files left, so it returns 0 and changes nothing.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
}

// The seed is made first while the root is empty, so the flat files arrive later. The next
// ensure_seed is then the fast path, and it still picks them up as orphans.
TEST(LegacyMigration, PartialSetsAndOrphanRecovery) {
    TempHome h;
    ASSERT_TRUE(ensure_seed().has_value());
    const fs::path root = trackedtest::tracked_root(h);
    write_file(root / "aa.log", "a log\n");
    write_file(root / "aa.md", "a ctx\n");
    write_file(root / "bb.log", "b log\n");
    write_file(root / "bb-memformat.xml", "<b/>\n");
    write_file(root / "cc.md", "c only\n");
    // Only bb has a perch record, so only bb's info.json is built from real project history.
    write_file(perch_info(h, "bb"), R"({"zor_id":"bb","project_history":["p1"]})");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().has_value());  // fast path: orphan recovery
    const std::string err = testing::internal::GetCapturedStderr();
    // aa, bb and cc all count, even though each has only some of its three files.
    EXPECT_NE(err.find("migrated 3 agents to forked layout"), std::string::npos) << err;

    const fs::path a = trackedtest::agent_dir(h, "aa"), b = trackedtest::agent_dir(h, "bb"),
                   c = trackedtest::agent_dir(h, "cc");
    // Only the files that existed are moved; a missing one is never created empty, so aa has no
    // memformat.xml.
    EXPECT_TRUE(fs::exists(a / "daemon.log") && fs::exists(a / "live_context.md"));
    EXPECT_FALSE(fs::exists(a / "memformat.xml"));
    EXPECT_TRUE(fs::exists(b / "daemon.log") && fs::exists(b / "memformat.xml"));
    EXPECT_FALSE(fs::exists(b / "live_context.md"));
    EXPECT_TRUE(fs::exists(c / "live_context.md"));
    EXPECT_FALSE(fs::exists(c / "daemon.log") || fs::exists(c / "memformat.xml"));
    for (const auto& wt : {a, b, c})
        EXPECT_TRUE(git(wt, {"log", "-1", "--format=%s"}).ends_with(" \u2014 import legacy flat layout (orphan recovery)"));
    // bb's commit holds its two moved files plus the synthesised info.json, and no
    // live_context.md.
    EXPECT_EQ(git(b, {"show", "--name-only", "--format=", "HEAD"}), "daemon.log\ninfo.json\nmemformat.xml");
}

// None of these three legacy-looking names is migrated: a link to a real file, a dangling link,
// and a folder whose name ends in ".log".
TEST(LegacyMigration, LinksAreNeverFollowed) {
    TempHome h;
    const fs::path root = trackedtest::tracked_root(h);
    write_file(h.root() / "secret.txt", "outside the store\n");
    fs::create_directories(root);
    fs::create_symlink(h.root() / "secret.txt", root / "ln.md");
    fs::create_symlink(h.root() / "missing.txt", root / "dangling.md");
    fs::create_directories(root / "dir.log");
    // A perch record that is a link is not read either.
    fs::create_directories(perch_info(h, "ln").parent_path());
    write_file(h.root() / "planted.json", R"({"project_history":["planted"]})");
    // The perch record for "ln" is itself a link to a file that holds a project history.
    fs::create_symlink(h.root() / "planted.json", perch_info(h, "ln"));

    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the link to an existing file is reported. The dangling link is skipped with no word
    // about it.
    EXPECT_NE(err.find("WARNING: skipping symlinked legacy file " + (root / "ln.md").string()), std::string::npos)
        << err;
    EXPECT_EQ(err.find("dangling"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root / "agents" / "ln"));
    EXPECT_FALSE(fs::exists(root / "agents" / "dangling"));
    // The link and the folder are left in place, not removed or followed.
    EXPECT_TRUE(fs::is_symlink(root / "ln.md"));
    EXPECT_TRUE(fs::is_directory(root / "dir.log"));

    // Synthesis ignores the linked perch record.
    ASSERT_TRUE(ensure_agent_worktree("ln").has_value());
    // True here because info.json did not exist yet and was written.
    ASSERT_TRUE(synthesize_tracked_info("ln"));
    auto info = common::core::records::parse_tracked_agent_info(*read_file(trackedtest::agent_dir(h, "ln") / "info.json"));
    ASSERT_TRUE(info.has_value());
    // The linked record is not read, so the planted project never shows up.
    EXPECT_TRUE(info->project_history.empty());
}

TEST(SynthesizeTrackedInfo, FromPerchRecords) {
    TempHome h;
    const std::string host = common::tracked::git::hostname();
    struct Case {
        std::string id;
        std::string perch;  // empty: no perch record
        std::vector<std::string> projects;
    };
    // In "two", history entries may be plain names or objects with a name. Entries that are
    // neither, such as 7 or {"bad":1}, are dropped and the order is kept. Broken JSON or a missing
    // record still gives a valid info.json with an empty history.
    const std::vector<Case> cases = {
        {"one", R"({"project_history":["alpha"]})", {"alpha"}},
        {"two", R"({"project_history":["alpha","beta",7,{"name":"gamma","first_seen":"a","last_seen":"b"},{"bad":1}]})",
         {"alpha", "beta", "gamma"}},
        {"empty", R"({"project_history":[]})", {}},
        {"broken", "{not json", {}},
        {"none", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // An empty perch string means no record file is written for that case.
        if (!c.perch.empty())
            write_file(perch_info(h, c.id), c.perch);
        ASSERT_TRUE(ensure_agent_worktree(c.id).has_value());
        ASSERT_TRUE(synthesize_tracked_info(c.id));
        const std::string text = *read_file(trackedtest::agent_dir(h, c.id) / "info.json");
        auto info = common::core::records::parse_tracked_agent_info(text);
        ASSERT_TRUE(info.has_value()) << text;
        EXPECT_EQ(info->agent_id, c.id);
        EXPECT_FALSE(info->last_started.empty());
        // The machine name is the one common::tracked::git::hostname gives.
        EXPECT_EQ(info->last_machine_name, host);
        ASSERT_EQ(info->machine_history.size(), 1u);
        // The one machine entry starts at the same time as last_started.
        EXPECT_EQ(info->machine_history[0].first_seen, info->last_started);
        ASSERT_EQ(info->project_history.size(), c.projects.size());
        for (size_t i = 0; i < c.projects.size(); ++i) {
            EXPECT_EQ(info->project_history[i].name, c.projects[i]);
            // Synthesised project entries never carry a branch.
            EXPECT_EQ(info->project_history[i].branch, "");
        }
        if (c.projects.empty()) {
            // With no projects, the key is left out of the JSON text altogether rather than
            // written empty.
            EXPECT_EQ(text.find("last_project_name"), std::string::npos);
        } else {
            // The first history entry becomes the last project: "two" gives "alpha".
            EXPECT_EQ(info->last_project_name, c.projects[0]);
            // Each synthesised entry is seen once, so its first and last times are equal.
            EXPECT_EQ(info->project_history[0].first_seen, info->project_history[0].last_seen);
        }
    }
}

// The start time comes from the perch record's modification time, not from the clock.
TEST(SynthesizeTrackedInfo, StartTimeFromPerchMtimeAndWritesOnce) {
    TempHome h;
    write_file(perch_info(h, "ag"), R"({"project_history":["x"]})");
    struct timespec times[2] = {{1735689600, 0}, {1735689600, 0}};  // 2025-01-01T00:00:00Z
    // Both the access and the modification time are set to the same fixed second.
    ASSERT_EQ(::utimensat(AT_FDCWD, perch_info(h, "ag").c_str(), times, 0), 0);
    ASSERT_TRUE(ensure_agent_worktree("ag").has_value());
    ASSERT_TRUE(synthesize_tracked_info("ag"));
    const fs::path target = trackedtest::agent_dir(h, "ag") / "info.json";
    const std::string text = *read_file(target);
    auto info = common::core::records::parse_tracked_agent_info(text);
    ASSERT_TRUE(info.has_value());
    // The time is written in UTC with a trailing Z, to the second.
    EXPECT_EQ(info->last_started, "2025-01-01T00:00:00Z");
    EXPECT_EQ(info->project_history.at(0).first_seen, "2025-01-01T00:00:00Z");

    const auto mtime = fs::last_write_time(target);
    // The second call returns false because info.json already exists. The file's text and its
    // modification time stay the same.
    EXPECT_FALSE(synthesize_tracked_info("ag"));
    EXPECT_EQ(read_file(target), text);
    EXPECT_EQ(fs::last_write_time(target), mtime);
    // An id that leaves the agents folder is refused with false, and nothing is written.
    EXPECT_FALSE(synthesize_tracked_info("../etc"));
}
