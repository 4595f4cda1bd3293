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

const WorktreeRow* row_for(const TrackedStatus& s, WorktreeScope scope, const std::string& name) {
    for (const auto& r : s.rows)
        if (r.scope == scope && r.name == name)
            return &r;
    return nullptr;
}

}  // namespace

TEST(DoctorStatus, FreshHomeHasNoSeed) {
    TempHome h;
    TrackedStatus s = doctor_status();
    EXPECT_FALSE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(s.orphans.empty());
    EXPECT_FALSE(fs::exists(trackedtest::seed(h)));
}

TEST(DoctorStatus, BareCleanDirtyLocalOnlyAndOrphaned) {
    TempHome h;
    auto clean = ensure_agent_worktree("clean1");
    auto dirty = ensure_agent_worktree("dirty1");
    auto local = ensure_agent_worktree("local1");
    auto gone = ensure_agent_worktree("gone1");
    auto proj = ensure_project_worktree("proj1");
    ASSERT_TRUE(clean && dirty && local && gone && proj);
    testsupport::write_file(*dirty / "new.txt", "x\n");
    testsupport::write_file(*local / "live_context.md", "ctx\n");
    ASSERT_TRUE(commit_agent_payload("local1", {"live_context.md"}, "context-save: local1 live_context").has_value());
    fs::remove_all(*gone);

    TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.seed_initialized);
    EXPECT_FALSE(s.git_missing);
    ASSERT_NE(row_for(s, WorktreeScope::Bare, ""), nullptr);
    EXPECT_EQ(row_for(s, WorktreeScope::Bare, "")->branch, "");
    auto* c = row_for(s, WorktreeScope::Agent, "clean1");
    ASSERT_NE(c, nullptr);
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
    fs::create_directories(h.root() / "nobin");
    h.env().set("PATH", (h.root() / "nobin").string());
    TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
}
