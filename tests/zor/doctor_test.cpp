// `zor doctor`: the tracked-layout rows against real worktrees, and --fix.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/tracked/store.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/doctor.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;
using zor::doctor::DiagRow;
using zor::doctor::DiagStatus;

namespace {

// The perch and registry rows of a home tree with neither.
const std::string QUIET_STORES = "PASS perches: 0 live, 0 stale\nPASS registry: 0 live, 0 stale\n";

// Index of the row named `name`, or -1.
int find_row(const std::vector<DiagRow>& rows, const std::string& name) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name)
            return static_cast<int>(i);
    return -1;
}

bool any_detail(const std::vector<DiagRow>& rows, const std::string& piece) {
    for (const auto& r : rows)
        if (r.detail.find(piece) != std::string::npos)
            return true;
    return false;
}

void perch_record(const std::string& id, const std::string& project) {
    auto info = common::core::records::InfoJson::make(id, "listen", 1, "s", common::core::records::PerchState::Live, std::nullopt,
                                              std::nullopt);
    info.started = "2026-05-16 09:00:00 PT";
    info.project_history.push_back({project, "main", "2026-05-16T09:00:00Z", "2026-05-16T09:00:00Z"});
    fs::create_directories(common::core::kivery::perch_dir(id));
    write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
}

}  // namespace

TEST(DoctorTracked, BeforeTheSeedExistsOnePassRow) {
    TempHome h;
    auto rows = zor::doctor::check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DiagRow{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
                                DiagStatus::Pass}));

    auto r = run_zor({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "PASS tracked: not yet initialized (will auto-init on first commune/signoff)\n" + QUIET_STORES);
}

TEST(DoctorTracked, WorktreeRowsWithActivityLines) {
    TempHome h;
    h.env().set("COMPUTERNAME", "box1");
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("alpha"));
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("quiet"));
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("messy"));
    ASSERT_TRUE(common::tracked::store::ensure_worktree(common::tracked::store::TrailerScope::Project, "demo"));
    perch_record("alpha", "zor");  // no tracked record: the perch record stands in
    write_file(common::core::kivery::agent_worktree_path("messy") / "new.txt", "x\n");

    auto rows = zor::doctor::check_tracked_layout(false);
    ASSERT_GE(find_row(rows, "tracked"), 0);
    EXPECT_EQ(rows[find_row(rows, "tracked")],
              (DiagRow{"tracked", "seed initialized at " + common::core::kivery::seed_path().string(), DiagStatus::Pass}));

    int a = find_row(rows, "tracked:agent:alpha");
    ASSERT_GE(a, 0);
    ASSERT_LT(a + 2, static_cast<int>(rows.size()));
    EXPECT_EQ(rows[a], (DiagRow{"tracked:agent:alpha", "alpha \u2192 a-alpha \u2192 clean", DiagStatus::Pass}));
    EXPECT_EQ(rows[a + 1], (DiagRow{"tracked", "  last_started=2026-05-16 09:00:00 PT, last_machine=box1, last_project=zor",
                                    DiagStatus::Pass}));
    EXPECT_EQ(rows[a + 2], (DiagRow{"tracked", "  path=" + common::core::kivery::tracked_agent_info_path("alpha").string(),
                                    DiagStatus::Pass}));

    // No record anywhere: the worktree row alone.
    int q = find_row(rows, "tracked:agent:quiet");
    ASSERT_GE(q, 0);
    if (q + 1 < static_cast<int>(rows.size())) {
        EXPECT_NE(rows[q + 1].name, "tracked") << rows[q + 1].detail;
    }

    int m = find_row(rows, "tracked:agent:messy");
    ASSERT_GE(m, 0);
    EXPECT_EQ(rows[m].status, DiagStatus::Warn);
    EXPECT_EQ(rows[m].detail, "messy \u2192 a-messy \u2192 dirty (1 modified)");

    int p = find_row(rows, "tracked:project:demo");
    ASSERT_GE(p, 0);
    EXPECT_EQ(rows[p], (DiagRow{"tracked:project:demo", "demo \u2192 p-demo \u2192 clean", DiagStatus::Pass}));
    if (p + 1 < static_cast<int>(rows.size())) {
        EXPECT_EQ(rows[p + 1].detail.find("last_started="), std::string::npos);
    }
    EXPECT_FALSE(any_detail(rows, "orphan"));

    // Dirty is a warning, never a failure.
    auto r = run_zor({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("WARN tracked:agent:messy: messy \u2192 a-messy \u2192 dirty (1 modified)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("PASS tracked:   path="), std::string::npos) << r.out;
}

TEST(DoctorTracked, FixPrunesOrphanedWorktrees) {
    TempHome h;
    auto gone = common::tracked::store::ensure_agent_worktree("gone");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("kept"));
    fs::remove_all(*gone);
    const std::string warning = "WARN tracked: orphan worktree at seed/worktrees/gone (run --fix to prune)\n";

    auto look = run_zor({"doctor"});
    EXPECT_EQ(look.exit_code, 0) << look.err;
    EXPECT_NE(look.out.find(warning), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("pruned"), std::string::npos);
    EXPECT_TRUE(fs::exists(common::core::kivery::seed_path() / "worktrees" / "gone"));

    auto fix = run_zor({"doctor", "--fix"});
    EXPECT_EQ(fix.exit_code, 0) << fix.err;
    EXPECT_NE(fix.out.find(warning), std::string::npos) << fix.out;  // reported also while fixing
    EXPECT_NE(fix.out.find("PASS tracked: pruned 1 orphan worktree(s)\n"), std::string::npos) << fix.out;
    EXPECT_FALSE(fs::exists(common::core::kivery::seed_path() / "worktrees" / "gone"));
    EXPECT_TRUE(fs::exists(common::core::kivery::agent_worktree_path("kept")));

    auto after = run_zor({"doctor", "--fix"});
    EXPECT_EQ(after.out.find("orphan"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("pruned"), std::string::npos) << after.out;  // nothing to prune, no row
    EXPECT_NE(after.out.find("tracked:agent:kept"), std::string::npos);
}

TEST(DoctorTracked, GitMissingIsTheOnlyRowAndFails) {
    TempHome h;
    ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("alpha"));
    fs::create_directories(h.root() / "nobin");
    h.env().set("PATH", (h.root() / "nobin").string());
    auto rows = zor::doctor::check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DiagRow{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                                DiagStatus::Fail}));

    auto r = run_zor({"doctor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "FAIL tracked: git missing -- tracked-dir not versioned (commune/signoff still functional)\n" + QUIET_STORES);
}
