#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/tracked/session.hpp"
#include "live/start.hpp"
#include "live/status.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace live::start;
using live::wrapper::wrapper_state::published_session;
using testsupport::TempHome;
using lifecycle_test::session_rows;

namespace {

std::string git_log_subjects(const fs::path& dir) {
    auto r = testsupport::run_process({"git", "-C", dir.string(), "log", "--format=%s"});
    return r.out;
}

}  // namespace

TEST(BootTrigger, SealsUnderTheStatusGenerationThenWritesTheBootRow) {
    TempHome h;
    ASSERT_TRUE(common::tracked::session::append_session_entry("self", "old-uuid", "pulse"));
    live::status::PsycheStatus status{3, "self-psyche-session", "2026-05-20T08:00:00-07:00"};
    ASSERT_TRUE(live::status::write_psyche_status("self", status));
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"new-uuid", 3, 0}));

    int sleeps = 0;
    testing::internal::CaptureStderr();
    emit_boot_trigger_after_spawn("self", "self-psyche", published_session, [&](auto) { ++sleeps; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(err.find("sessions log"), std::string::npos) << err;
    EXPECT_EQ(err.find("boot row"), std::string::npos) << err;

    auto rows = session_rows("self");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trigger, "boot");
    EXPECT_EQ(rows[0].session_uuid, "new-uuid");
    EXPECT_NE(git_log_subjects(common::core::kivery::agent_worktree_path("self")).find("seal gen 3"), std::string::npos);
    EXPECT_TRUE(fs::exists(common::core::kivery::tracked_agent_info_path("self")));
}

TEST(BootTrigger, WaitsEightReadsForTheSessionThenGivesUp) {
    TempHome h;
    std::vector<std::chrono::milliseconds> sleeps;
    testing::internal::CaptureStderr();
    emit_boot_trigger_after_spawn("self", "self-psyche", published_session, [&](auto d) { sleeps.push_back(d); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(7, std::chrono::milliseconds(250)));
    EXPECT_NE(err.find("WARNING: wrapper-state.json missing or empty session_uuid for self after 2000ms; skipping "
                       "boot row\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(session_rows("self").empty());

    // A session published during the wait is picked up at the next read.
    sleeps.clear();
    testing::internal::CaptureStderr();
    emit_boot_trigger_after_spawn("self", "self-psyche", published_session, [&](auto d) {
        sleeps.push_back(d);
        if (sleeps.size() == 3) {
            ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"late", 1, 0}));
        }
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sleeps.size(), 3u);
    auto rows = session_rows("self");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "late");
}

TEST(WrapperPidFile, LivesInTheStatusDirectory) {
    TempHome h;
    EXPECT_EQ(psyche_wrapper_pid_file("self"), common::core::kivery::status_dir() / ".psyche-wrapper-self.pid");
    EXPECT_FALSE(psyche_wrapper_pid_file("../self"));
}
