/*
 * Exercises the advisory lock on a file or a directory. Covered here are waiting with a timeout,
 * moving and releasing a held lock, and how refusals report errno and whether the wait ran out.
 * Several tests take a second lock from the same process and expect it to contend like another
 * process would. A helper counts this process's descriptors on a path through /proc/self/fd, so a
 * test can tell when a waiting thread has opened the file.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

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
        // A lock file the call creates is owner-only: 0600 once the file-type bits are masked off.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // flock locks belong to the open file, so a second open in this process waits too.
        auto start = std::chrono::steady_clock::now();
        auto waiter = FileLock::file(file, std::chrono::milliseconds(50));
        ASSERT_FALSE(waiter);
        EXPECT_EQ(waiter.error().error, EWOULDBLOCK);
        // The refused waiter must have really waited the full 50 ms before giving up, not failed
        // at once.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

        auto moved = std::move(*held);
        EXPECT_TRUE(moved.locked());
        // Moving hands the lock over: the source reports unlocked, yet the file stays held, so a
        // zero-wait attempt still fails.
        EXPECT_FALSE(held->locked());
        EXPECT_FALSE(FileLock::file(file, std::chrono::milliseconds(0)));
    }
    // Leaving the scope destroys the moved-to holder, which frees the lock for a zero-wait taker.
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
    // timed_out() separates a wait that ran out from other failures; the missing directory below
    // fails with ENOENT and is not a timeout.
    EXPECT_TRUE(waiter.error().timed_out());
    EXPECT_EQ(waiter.error().message(), "cannot lock " + file.string() + ": another process holds it");

    auto missing = FileLock::directory(dir.path() / "gone", std::chrono::milliseconds(0));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().timed_out());
    EXPECT_EQ(missing.error().error, ENOENT);

    held->release();
    EXPECT_TRUE(FileLock::file(file, std::chrono::milliseconds(0)));
}

namespace {

// How many descriptors of this process are open on `file`.
int open_on(const fs::path& file) {
    int n = 0;
    std::error_code ec;
    // Each entry is a link to what that descriptor has open. A link that can't be read yields an
    // empty path, which matches nothing, and an unreadable /proc leaves the count at 0.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(fd.path(), lec) == file)
            ++n;
    }
    return n;
}

}  // namespace

// A waiter that opened the lock file before it was removed wins the lock of
// a file no one else opens again: it takes the lock again on the file the
// path names now, and waits for that one's holder.
TEST(FileLock, ALockIsHadOnTheFileThePathNamesNow) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "x.lock";
    auto first = FileLock::file(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(first);

    std::atomic<bool> done{false};
    std::optional<common::core::lock::Held> waited;
    std::thread waiter([&] {
        waited.emplace(FileLock::file(file, std::chrono::seconds(20)));
        done = true;
    });
    // Waits until the thread has opened the file alongside first, so the removal below happens
    // while it is blocked on the old file.
    while (open_on(file) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    fs::remove(file);
    auto second = FileLock::file(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(second) << "the new file is nobody's yet";
    first->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Once first releases, the waiter gets the removed file's lock. It must then see that the path
    // names second's file and keep waiting until second is released.
    EXPECT_FALSE(done) << "the waiter went on while the new file's holder held it";
    second->release();
    waiter.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_TRUE((*waited)->names(file));

    // Replaced by a link, the path names no file of the lock's.
    (*waited)->release();
    fs::remove(file);
    fs::create_symlink(dir.path() / "elsewhere", file);
    auto linked = FileLock::file(file, std::chrono::milliseconds(0));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().error, ELOOP);
    // ELOOP shows that the final link is not followed, and its target is not created.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(FileLock, AnExistingFileIsNeverMade) {
    testsupport::TempDir dir;
    // existing_file refuses a missing path with ENOENT and, unlike file, does not create it.
    auto missing = FileLock::existing_file(dir.path() / "none.lock", std::chrono::milliseconds(0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "none.lock"));
    auto made = FileLock::file(dir.path() / "none.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(made);
    made->release();
    auto held = FileLock::existing_file(dir.path() / "none.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->names(dir.path() / "none.lock"));
}
