// The one lock of a perch record: writers from several processes at once all
// land, a wait that runs out writes nothing, and the lock file lies beside
// the perch, so it is never made through a linked perch and outlives a
// removed one.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using common::core::perch_record::Changed;
using common::core::records::InfoJson;
using common::core::records::PerchState;
namespace perch_record = common::core::perch_record;

namespace {

void write_record(const std::string& id) {
    testsupport::write_file(common::core::kivery::info_file(id),
                            common::core::records::to_json(InfoJson::make(id, "listen", 1, "s", PerchState::Live,
                                                                          std::nullopt, std::nullopt)));
}

InfoJson record_of(const std::string& id) {
    auto r = common::core::records::read_info_json(common::core::kivery::info_file(id));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(InfoJson{});
}

}  // namespace

// Each writer is slow between its read and its write: without the one lock
// every writer but the last would lose its entry.
TEST(PerchRecord, ChangesFromProcessesAtOnceAllLand) {
    testsupport::TempHome h;
    write_record("ann");
    constexpr int N = 8;
    std::vector<pid_t> writers;
    for (int i = 0; i < N; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto r = perch_record::change(common::core::kivery::perch_dir("ann"), [i](InfoJson& info) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                info.project_history.push_back({"p" + std::to_string(i), "main", "t", "t"});
                return true;
            });
            ::_exit(r && *r == Changed::Written ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(record_of("ann").project_history.size(), std::size_t(N));
    EXPECT_TRUE(fs::exists(h.home() / "kivery" / "ann.lock"));
    EXPECT_EQ(testsupport::names_in(common::core::kivery::perch_dir("ann")), std::vector<std::string>{"info.json"});
}

TEST(PerchRecord, AWaitThatRunsOutWritesNothingAndNoRecordMakesNoLock) {
    testsupport::TempHome h;
    write_record("ann");
    const std::string before = *testsupport::read_file(common::core::kivery::info_file("ann"));
    {
        auto held = perch_record::lock_perch(common::core::kivery::perch_dir("ann"));
        ASSERT_TRUE(held);
        bool edited = false;
        auto r = perch_record::change(common::core::kivery::perch_dir("ann"), [&](InfoJson& info) {
            edited = true;
            info.session_id = "late";
            return true;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cannot lock " + (h.home() / "kivery" / "ann.lock").string() +
                                 ": another process holds it");
        EXPECT_FALSE(edited);
        EXPECT_EQ(testsupport::read_file(common::core::kivery::info_file("ann")), before);
    }
    auto left = perch_record::change(common::core::kivery::perch_dir("ann"), [](InfoJson&) { return false; });
    EXPECT_EQ(left, Changed::Left);

    auto none = perch_record::change(common::core::kivery::perch_dir("bob"), [](InfoJson&) { return true; });
    EXPECT_EQ(none, Changed::NoRecord);
    EXPECT_FALSE(fs::exists(h.home() / "kivery" / "bob.lock"));
}

// Beside the perch: never made through a perch directory that is a link,
// and kept when a perch is removed under it, so the next writer (a setup
// that makes the perch anew) waits for the removal and holds the same lock.
TEST(PerchRecord, TheLockLiesBesideThePerch) {
    testsupport::TempHome h;
    const fs::path elsewhere = h.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(common::core::kivery::kivery_dir());
    fs::create_directory_symlink(elsewhere, common::core::kivery::perch_dir("linked"));
    ASSERT_TRUE(perch_record::lock_perch(common::core::kivery::perch_dir("linked")));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.home() / "kivery" / "linked.lock")));

    write_record("ann");
    const fs::path perch = common::core::kivery::perch_dir("ann");
    auto held = perch_record::lock_perch(perch);
    ASSERT_TRUE(held);
    fs::remove_all(perch);
    EXPECT_FALSE(perch_record::lock_perch(perch, std::chrono::milliseconds(0)))
        << "a writer that comes now waits for the removal";
    held->release();
    auto next = perch_record::lock_perch(perch, std::chrono::milliseconds(0));
    ASSERT_TRUE(next);
    fs::create_directories(perch);
    EXPECT_TRUE(perch_record::write(*next, perch, InfoJson::make("ann", "listen", 2, "s2", PerchState::Live,
                                                                 std::nullopt, std::nullopt)));
    EXPECT_EQ(record_of("ann").session_id, "s2");
}
