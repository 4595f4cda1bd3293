#pragma once
// The tracked store: a bare `seed` repository under the tracked root with one
// worktree per agent (branch a-<id>) and per project (branch p-<name>). Its
// commits are in commit.hpp, the migration of the older flat layout in migrate.hpp.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/lock.hpp"
#include "common/tracked/error.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/stamp.hpp"

namespace common::tracked::store {

using common::tracked::error::TrackedError;
using common::tracked::error::TrackedResult;
using common::tracked::stamp::TrailerScope;

// Committer identity of every tracked commit and of the seed's bootstrap commit.
inline constexpr std::string_view TRACKED_COMMITTER_NAME = "vav-edirarudu";
inline constexpr std::string_view TRACKED_COMMITTER_EMAIL = "vav-edirarudu@zor.localhost";

// Probes, prunes and live commits; seed and worktree creation and migration commits.
using common::tracked::git::PROBE_TIMEOUT;
inline constexpr std::chrono::milliseconds CREATE_TIMEOUT = common::tracked::git::SLOW_TIMEOUT;

// Creators of the seed and of worktrees take turns; one waits this long for
// another (a seed's eight steps and a worktree's adds at their limits) and
// then gives up with an error rather than race it.
inline constexpr std::chrono::seconds CREATE_LOCK_PATIENCE{30};

// The repair of a worktree and every write of its files (saves, amendments,
// session rows, the tracked record) wait this long for each other's lock; a
// wait that runs out fails. Twenty saves in a row, or a repair at its git
// limits, fit with room to spare.
inline constexpr std::chrono::seconds WORKTREE_LOCK_PATIENCE{30};

// The one lock of a worktree: a kernel lock on psyches/tracked/.locks/
// <agents|projects>-<name>.lock, outside the folder a repair moves aside.
// Taken again by the thread that holds it, it is the same lock (a save's
// commit that repairs the worktree does so under the save's lock).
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
// WORKTREE_LOCK_PATIENCE at most; refuses an invalid name.
TrackedResult<WorktreeLock> lock_worktree(TrailerScope scope, std::string_view name);

// Maps a git failure onto the store's error; a git that cannot be started also
// prints the tracked-store warning, once per process.
TrackedError tracked_error_from_git(const common::tracked::git::GitError& err);

// Creates the seed on first use (or finishes a half-made one), prunes stale
// worktree entries and runs the legacy migration. Returns the seed path. A
// seed that is a symbolic link, or holds one where git writes, is refused
// before git runs; so is one that is not a directory.
TrackedResult<std::filesystem::path> ensure_seed();

// Writes the seed's empty tree, the tree of its first commit (seeds made
// before it was written lack it, and `git fsck` fails on them).
TrackedResult<void> write_empty_tree(const std::filesystem::path& seed);

// Creates or re-attaches the worktree of `name` for the scope; refuses an
// invalid name before touching anything. A folder there that is not an
// attached worktree of its branch (of this seed, naming it back) is repaired
// under the worktree's lock: it is set aside as <name>.repair-<token>, the
// branch attached, its files moved in over the branch's and committed, and
// only then is the set-aside folder removed. A repair left half done (killed,
// or its commit failed) is finished the same way by the next call; one that
// cannot be finished is a RepairUnfinished error naming where the files are.
TrackedResult<std::filesystem::path> ensure_worktree(TrailerScope scope, std::string_view name);
// agents/<id> on branch a-<id>; projects/<name> on branch p-<name>.
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace common::tracked::store
