/*
 * Tests the start-side helpers: the boot trigger that seals the agent worktree under the Psyche
 * status generation and then writes a boot row to the sessions log, its polling for the Psyche's
 * published session, log relocation, and the path of the wrapper pid file. The boot trigger takes
 * the session reader and a sleep function as arguments, so the tests count or record the sleeps
 * instead of waiting. git_log_subjects reads commit subjects back to find the seal commit.
 */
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
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using lifecycle_test::session_rows;

namespace {

// Runs git log in dir with one subject per line and returns only what the run printed to stdout.
std::string git_log_subjects(const fs::path& dir) {
    auto r = testsupport::run_process({"git", "-C", dir.string(), "log", "--format=%s"});
    return r.out;
}

}  // namespace

TEST(BootTrigger, SealsUnderTheStatusGenerationThenWritesTheBootRow) {
    TempHome h;
    // A pulse row from an earlier session is present before boot. Only the boot row is read back
    // afterwards, so sealing leaves the earlier row out of the current log.
    ASSERT_TRUE(common::tracked::session::append_session_entry("self", "old-uuid", "pulse"));
    // Generation 3 here is what shows up in the commit subject "seal gen 3".
    live::status::PsycheStatus status{3, "self-psyche-session", "2026-05-20T08:00:00-07:00"};
    ASSERT_TRUE(live::status::write_psyche_status("self", status));
    // The session is already published, so the first read succeeds.
    ASSERT_TRUE(live::wrapper::wrapper_state::write_wrapper_state("self-psyche", {"new-uuid", 3, 0}));

    int sleeps = 0;
    testing::internal::CaptureStderr();
    emit_boot_trigger_after_spawn("self", "self-psyche", published_session, [&](auto) { ++sleeps; });
    std::string err = testing::internal::GetCapturedStderr();
    // Zero sleeps: the first read found new-uuid. Neither warning text appears in stderr.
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

// There are eight reads with a 250 ms sleep between each pair: seven sleeps, 2000 ms in all, as
// the warning says.
TEST(BootTrigger, WaitsEightReadsForTheSessionThenGivesUp) {
    TempHome h;
    std::vector<std::chrono::milliseconds> sleeps;
    testing::internal::CaptureStderr();
    emit_boot_trigger_after_spawn("self", "self-psyche", published_session, [&](auto d) { sleeps.push_back(d); });
    std::string err = testing::internal::GetCapturedStderr();
    // Seven sleeps, not eight, because there is no sleep after the last read.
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
        // The session is published during the third sleep, so the fourth read finds "late" and no
        // further sleep follows.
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

TEST(RelocateLogFile, CopiesThenEmptiesTheSource) {
    TempHome h;
    fs::path src = h.work() / "wrapper.log";
    write_file(src, "test log content\nline two\n");
    fs::path dest = h.work() / "logs" / "deep";
    // dest does not exist yet; its nested directories are created.
    relocate_log_file(src, dest, "wrapper.log");
    EXPECT_EQ(read_file(dest / "wrapper.log"), "test log content\nline two\n");
    // The source stays in place, emptied rather than removed, and its old content lives only in
    // the copy.
    EXPECT_TRUE(fs::exists(src));
    EXPECT_EQ(read_file(src), "");

    // A file of that name in the destination is replaced.
    write_file(src, "second");
    relocate_log_file(src, dest, "wrapper.log");
    EXPECT_EQ(read_file(dest / "wrapper.log"), "second");
}

TEST(RelocateLogFile, LeavesEverythingAloneForAnUnfitSourceOrName) {
    TempHome h;
    // A missing source creates nothing, not even the destination directory.
    relocate_log_file(h.work() / "missing.log", h.work() / "other", "missing.log");
    EXPECT_FALSE(fs::exists(h.work() / "other"));
    fs::create_directories(h.work() / "dir.log");
    relocate_log_file(h.work() / "dir.log", h.work() / "other", "x.log");  // a directory is not moved
    EXPECT_FALSE(fs::exists(h.work() / "other"));

    // A link is not followed: the file it names is neither copied nor emptied.
    const fs::path target = h.work() / "elsewhere.txt";
    write_file(target, "not a log");
    fs::create_symlink(target, h.work() / "linked.log");
    relocate_log_file(h.work() / "linked.log", h.work() / "other", "linked.log");
    EXPECT_FALSE(fs::exists(h.work() / "other"));
    EXPECT_EQ(read_file(target), "not a log");

    // Only one plain file name: the copy never lands outside the destination.
    const fs::path src = h.work() / "wrapper.log";
    const fs::path dest = h.work() / "logs" / "deep";
    write_file(src, "again");
    // None of these names is a single plain component, so nothing is copied and the source keeps
    // its content.
    for (const char* name : {"../escape.log", "", "..", ".", "a/b"}) {
        relocate_log_file(src, dest, name);
        EXPECT_EQ(read_file(src), "again") << name;
    }
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escape.log"));
    // A rejected name does not even create the destination directory.
    EXPECT_FALSE(fs::exists(dest));
}

TEST(WrapperPidFile, LivesInTheStatusDirectory) {
    TempHome h;
    // The pid file sits directly in status_dir, hidden by a leading dot and named after the id.
    EXPECT_EQ(psyche_wrapper_pid_file("self"), common::core::kivery::status_dir() / ".psyche-wrapper-self.pid");
    // An id with a path part gets no pid file path.
    EXPECT_FALSE(psyche_wrapper_pid_file("../self"));
}
