#pragma once
// The tracked store: a bare `seed` repository under the tracked root with one
// worktree per agent (branch a-<id>) and per project (branch p-<name>). Its
// commits are in commit.hpp, the migration of the older flat layout in migrate.hpp.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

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

// Read-change-replace updates of one worktree's files lock its directory and
// wait this long for each other; after that the caller goes on unlocked rather
// than stall a hook.
inline constexpr std::chrono::seconds WORKTREE_LOCK_PATIENCE{5};

// Maps a git failure onto the store's error; a git that cannot be started also
// prints the tracked-store warning, once per process.
TrackedError tracked_error_from_git(const common::tracked::git::GitError& err);

// Creates the seed on first use (or finishes a half-made one), prunes stale
// worktree entries and runs the legacy migration. Returns the seed path. A
// seed that is a symbolic link, or holds one where git writes, is refused
// before git runs; so is one that is not a directory.
TrackedResult<std::filesystem::path> ensure_seed();

// Creates or re-attaches the worktree of `name` for the scope; refuses an
// invalid name before touching anything. A folder there that is not an
// attached worktree of its branch is repaired: its files are kept, moved into
// the attached worktree and committed.
TrackedResult<std::filesystem::path> ensure_worktree(TrailerScope scope, std::string_view name);
// agents/<id> on branch a-<id>; projects/<name> on branch p-<name>.
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace common::tracked::store
