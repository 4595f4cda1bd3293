#pragma once
// The one lock of a worktree of the tracked store, which its repair and every
// write of its files (saves, amendments, session rows, the tracked record)
// take: a kernel lock on psyches/tracked/.locks/<agents|projects>-<name>.lock,
// outside the folder a repair moves aside.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/lock.hpp"
#include "common/tracked/error.hpp"
#include "common/tracked/stamp.hpp"

namespace common::tracked::worktree_lock {

using common::tracked::error::TrackedResult;
using common::tracked::stamp::TrailerScope;

// Writers of a worktree wait this long for each other's lock; a wait that
// runs out fails. Twenty saves in a row fit with room to spare; a repair of
// a large folder may take longer (its git runs' limits fit the folder), and
// whoever waits for it then fails, saying so.
inline constexpr std::chrono::seconds WORKTREE_LOCK_PATIENCE{30};

// Taken again by the thread that holds it, it is the same lock (a save's
// commit that repairs the worktree does so under the save's lock).
//
// The lock file has a second name beside it, <agents|projects>-<name>.anchor:
// a lock file removed while a save holds it (or others wait on it) is linked
// back from there as the same file, so the next writer waits for that save
// instead of going on beside it on a new file.
class WorktreeLock {
public:
    WorktreeLock(WorktreeLock&& other) noexcept;
    WorktreeLock& operator=(WorktreeLock&& other) noexcept;
    WorktreeLock(const WorktreeLock&) = delete;
    WorktreeLock& operator=(const WorktreeLock&) = delete;
    ~WorktreeLock();

private:
    friend TrackedResult<WorktreeLock> lock_worktree(TrailerScope scope, std::string_view name);
    WorktreeLock(std::string key, std::optional<common::core::lock::FileLock> lock);
    void release();
    std::string key_;
    std::optional<common::core::lock::FileLock> lock_;
};

// Takes the lock of the worktree of `name` for the scope, waiting
// WORKTREE_LOCK_PATIENCE at most; refuses an invalid name, and a .locks that
// is a symbolic link (the lock files are never made where it points) or no
// directory, naming it.
TrackedResult<WorktreeLock> lock_worktree(TrailerScope scope, std::string_view name);

}  // namespace common::tracked::worktree_lock
