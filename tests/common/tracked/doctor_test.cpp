// The doctor's snapshot of the tracked store against real worktrees.
#include <gtest/gtest.h>

#include "common/tracked/commit.hpp"
#include "common/tracked/doctor.hpp"
#include "common/tracked/status.hpp"
#include "common/tracked/store.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::commit;
using namespace common::tracked::doctor;
using namespace common::tracked::error;
using namespace common::tracked::status;
using namespace common::tracked::store;
using testsupport::TempHome;

namespace {

// Scans the rows in order and returns the first whose scope and name both match, or nullptr;
// callers ASSERT_NE before dereferencing, so a missing row fails the test instead of crashing it.
const WorktreeRow* row_for(const TrackedStatus& s, WorktreeScope scope, const std::string& name) {
    for (const auto& r : s.rows)
        if (r.scope == scope && r.name == name)
            return &r;
    // A null result means no row at all; the gone1 check relies on this to show that a worktree
    // whose directory vanished gets no row.
    return nullptr;
}

}  // namespace

TEST(DoctorStatus, FreshHomeHasNoSeed) {
    TempHome h;
    // In a home where nothing was made yet, doctor_status must report an empty store and must not
    // create the seed itself, as the last check confirms.
    TrackedStatus s = doctor_status();
    EXPECT_FALSE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(s.orphans.empty());
    EXPECT_FALSE(fs::exists(trackedtest::seed(h)));
}

// Five worktrees are driven into different states so that a single doctor_status call has to tell
// them apart.
TEST(DoctorStatus, BareCleanDirtyLocalOnlyAndOrphaned) {
    TempHome h;
    auto clean = ensure_agent_worktree("clean1");
    auto dirty = ensure_agent_worktree("dirty1");
    auto local = ensure_agent_worktree("local1");
    auto gone = ensure_agent_worktree("gone1");
    auto proj = ensure_project_worktree("proj1");
    ASSERT_TRUE(clean && dirty && local && gone && proj);
    // One uncommitted file in dirty1 is expected to read as dirty(1).
    testsupport::write_file(*dirty / "new.txt", "x\n");
    testsupport::write_file(*local / "live_context.md", "ctx\n");
    // One file committed through commit_agent_payload is expected to read as local_only(1), in
    // contrast to dirty1's uncommitted file.
    ASSERT_TRUE(commit_agent_payload("local1", {"live_context.md"}, "context-save: local1 live_context").has_value());
    // Only the working directory goes; the seed's worktrees/gone1 entry stays, so gone1 should
    // surface as an orphan, not as a row.
    fs::remove_all(*gone);

    TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.seed_initialized);
    EXPECT_FALSE(s.git_missing);
    // The seed itself shows up as a Bare row with an empty name and an empty branch.
    ASSERT_NE(row_for(s, WorktreeScope::Bare, ""), nullptr);
    EXPECT_EQ(row_for(s, WorktreeScope::Bare, "")->branch, "");
    auto* c = row_for(s, WorktreeScope::Agent, "clean1");
    ASSERT_NE(c, nullptr);
    // The expected branches pair an "a-" prefix with the agent id and a "p-" prefix with the
    // project name.
    EXPECT_EQ(c->branch, "a-clean1");
    EXPECT_EQ(c->state, WorktreeState::clean());
    auto* d = row_for(s, WorktreeScope::Agent, "dirty1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->state, WorktreeState::dirty(1));
    auto* l = row_for(s, WorktreeScope::Agent, "local1");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->state, WorktreeState::local_only(1));
    auto* p = row_for(s, WorktreeScope::Project, "proj1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->branch, "p-proj1");
    EXPECT_EQ(row_for(s, WorktreeScope::Agent, "gone1"), nullptr);
    EXPECT_EQ(s.orphans, std::vector<std::string>{"gone1"});
    // Read-only: the stale entry is still there for a prune to remove.
    EXPECT_TRUE(fs::exists(trackedtest::seed(h) / "worktrees" / "gone1"));
}

TEST(DoctorStatus, GitMissing) {
    TempHome h;
    ASSERT_TRUE(ensure_seed().has_value());
    // PATH names only an empty directory, so no git can be found even though ensure_seed made the
    // seed; the doctor then reports git_missing with no rows and does not count the seed as
    // initialized.
    fs::create_directories(h.root() / "nobin");
    h.env().set("PATH", (h.root() / "nobin").string());
    TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
}

// What the store's next open mends is named, and left as it is: a repair
// set aside and never finished (by where its files are), a copied home
// tree's worktree (its git directory is the original's), and a seed that
// lacks its first tree.
TEST(DoctorStatus, NamesUnfinishedRepairsForeignWorktreesAndAMissingTree) {
    TempHome h;
    // Both agents get one committed file, so each has a real worktree and branch before it is
    // damaged.
    for (const char* id : {"left1", "orig1"}) {
        auto wt = ensure_agent_worktree(id);
        ASSERT_TRUE(wt.has_value());
        testsupport::write_file(*wt / "live_context.md", "ctx\n");
        ASSERT_TRUE(commit_agent_payload(id, {"live_context.md"}, std::string("context-save: ") + id));
    }
    const fs::path agents = trackedtest::tracked_root(h) / "agents";
    // The ".repair-1-1" suffix is how the doctor should spot a repair set aside and not finished;
    // the entry is expected under the plain name "left1", with kept and files_at both at the
    // renamed path.
    fs::rename(agents / "left1", agents / "left1.repair-1-1");
    // The .git of a copy, naming the original's seed.
    const fs::path other_seed = h.root() / "original" / "seed";
    fs::create_directories(other_seed / "worktrees" / "orig1");
    testsupport::write_file(other_seed / "worktrees" / "orig1" / "HEAD", "ref: refs/heads/a-orig1\n");
    // The worktree's .git now points into a second seed, so the doctor should report orig1 as
    // broken with a reason that it is not in this store's seed.
    testsupport::write_file(agents / "orig1" / ".git", "gitdir: " + (other_seed / "worktrees" / "orig1").string() + "\n");
    const fs::path tree = trackedtest::seed(h) / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904";
    // Removing this one object from the seed's object store is the damage that empty_tree_missing
    // is expected to flag.
    fs::remove(tree);

    // All three kinds of damage are in place before a single status call.
    TrackedStatus s = doctor_status();
    ASSERT_EQ(s.unfinished.size(), 1u);
    EXPECT_EQ(s.unfinished[0].name, "left1");
    EXPECT_EQ(s.unfinished[0].kept, (agents / "left1.repair-1-1").string());
    EXPECT_EQ(s.unfinished[0].files_at, std::vector<std::string>{(agents / "left1.repair-1-1").string()});
    ASSERT_EQ(s.broken.size(), 1u);
    EXPECT_EQ(s.broken[0].name, "orig1");
    EXPECT_NE(s.broken[0].reason.find("not in this store's seed"), std::string::npos) << s.broken[0].reason;
    EXPECT_TRUE(s.empty_tree_missing);
    // Read-only.
    EXPECT_TRUE(fs::exists(agents / "left1.repair-1-1"));
    EXPECT_FALSE(fs::exists(agents / "left1"));
    // The renamed directory and the missing object are both still as the test left them, so
    // doctor_status only reports and mends nothing.
    EXPECT_FALSE(fs::exists(tree));
}
