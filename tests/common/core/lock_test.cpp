#include <cerrno>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/core/lock.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using common::core::lock::FileLock;

TEST(FileLock, HoldersTakeTurnsAndAPatientWaiterGivesUp) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "alarms.json.lock";
    {
        auto held = FileLock::file(file);
        ASSERT_TRUE(held && held->locked());
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // flock locks belong to the open file, so a second open in this process waits too.
        auto start = std::chrono::steady_clock::now();
        auto waiter = FileLock::file(file, std::chrono::milliseconds(50));
        ASSERT_FALSE(waiter);
        EXPECT_EQ(waiter.error().error, EWOULDBLOCK);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

        auto moved = std::move(*held);
        EXPECT_TRUE(moved.locked());
        EXPECT_FALSE(held->locked());
        EXPECT_FALSE(FileLock::file(file, std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(FileLock::file(file, std::chrono::milliseconds(0)));

    auto on_dir = FileLock::directory(dir.path(), std::chrono::seconds(5));
    EXPECT_TRUE(on_dir);
    EXPECT_FALSE(FileLock::directory(dir.path(), std::chrono::milliseconds(0)));

    auto missing = FileLock::directory(dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, ENOENT);
}

TEST(FileLock, AWaitThatRunsOutIsARefusalNotALock) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "x.lock";
    auto held = FileLock::file(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->locked());

    auto waiter = FileLock::file(file, std::chrono::milliseconds(30));
    ASSERT_FALSE(waiter);
    EXPECT_TRUE(waiter.error().timed_out());
    EXPECT_EQ(waiter.error().message(), "cannot lock " + file.string() + ": another process holds it");

    auto missing = FileLock::directory(dir.path() / "gone", std::chrono::milliseconds(0));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().timed_out());
    EXPECT_EQ(missing.error().error, ENOENT);

    held->release();
    EXPECT_TRUE(FileLock::file(file, std::chrono::milliseconds(0)));
}
