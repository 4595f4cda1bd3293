#pragma once
// The tracked store: a bare `seed` repository under the tracked root with one
// worktree per agent (branch a-<id>) and per project (branch p-<name>). Its
// commits are in commit.hpp, the migration of the older flat layout in
// migrate.hpp; a worktree at its place, attached or repaired, in
// worktree_place.hpp, and its one lock in worktree_lock.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/lock.hpp"
#include "common/tracked/error.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/stamp.hpp"
#include "common/tracked/worktree_lock.hpp"
#include "common/tracked/worktree_place.hpp"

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

// Each git run of a repair (the checkout of the branch, the adding and the
// commit of the folder's files) gets a limit that fits the folder: git hashes
// and writes every file, which on a machine with twice as much work as cores
// took 10 ms a file and a second for every 18 MB: twice that is given.
inline constexpr std::uint64_t REPAIR_MS_PER_FILE = 20;
inline constexpr std::uint64_t REPAIR_BYTES_PER_MS = 4'000;
inline constexpr std::chrono::minutes REPAIR_TIMEOUT_MAX{15};
using common::tracked::worktree_place::repair_timeout;

// Creators of the seed and of worktrees take turns; one waits this long for
// another (a seed's eight steps and a worktree's adds at their limits) and
// then gives up with an error rather than race it.
inline constexpr std::chrono::seconds CREATE_LOCK_PATIENCE{30};

// The one lock of a worktree (worktree_lock.hpp), under the store's name.
using common::tracked::worktree_lock::lock_worktree;
using common::tracked::worktree_lock::WORKTREE_LOCK_PATIENCE;
using common::tracked::worktree_lock::WorktreeLock;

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
// Whether the branch of the worktree of `name` holds `file`, asked of the
// seed alone: nothing is made, no seed either.
bool branch_holds(TrailerScope scope, std::string_view name, std::string_view file);

// The undo of a creation its caller gave up: removes the worktree of `name`
// and its branch when they hold nothing but what ensure_worktree made (the
// branch at main's commit, the folder holding only its .git, or gone). True
// when something was removed; false when there was nothing, or more than
// that (then nothing is touched). Under the worktree's lock.
TrackedResult<bool> remove_fresh_worktree(TrailerScope scope, std::string_view name);

// agents/<id> on branch a-<id>; projects/<name> on branch p-<name>.
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace common::tracked::store
