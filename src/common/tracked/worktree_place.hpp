#pragma once
// Worktrees at their places in the tracked store: attaching a branch there
// (`git worktree add`), and repairing a folder that is there but is no
// attached worktree of its branch. The store (store.hpp) decides which one a
// place needs, under the worktree's lock and the creators' turn.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "common/tracked/stamp.hpp"

namespace common::tracked::worktree_place {

using common::tracked::error::TrackedResult;
using common::tracked::stamp::TrailerScope;

// Where a worktree goes: its folder, its branch and the folder as git, run in
// the seed, names it.
struct Place {
    std::filesystem::path seed;
    std::filesystem::path path;
    std::string branch;
    std::string rel;
};

/// Prunes the seed's worktree entries, when one of them is stale (checked in
/// process first, so the common case starts no git) or `always`.
void prune(const std::string& seed, bool always = false);

/// CREATE_TIMEOUT and the folder's share (store.hpp), at most REPAIR_TIMEOUT_MAX.
std::chrono::milliseconds repair_timeout(std::uint64_t files, std::uint64_t bytes);

/// `git worktree add` at the place, each run under `limit`: a new branch from
/// main, or, for a branch (or folder) left over from an earlier worktree,
/// that branch checked out again.
TrackedResult<std::filesystem::path> attach(const Place& place, std::chrono::milliseconds limit);

/// Repairs the folder at the place, which is no attached worktree of its
/// branch for the reason `fault`: set aside, the branch attached, the folder's
/// files moved in over the branch's and committed (paths git refuses kept in
/// <name>.kept-<token> beside it, a killed writer's temporary files left out),
/// and only then the set-aside folder removed. Each git run's limit fits the
/// folder. Killed at any step, it leaves the set-aside folder, which
/// finish_repairs finishes.
TrackedResult<std::filesystem::path> repair_worktree(const Place& place, TrailerScope scope, std::string_view name,
                                                     const std::string& fault);

/// Finishes a repair left half done: the files of each folder it set aside
/// (`left`, oldest first) go back in, then the place is repaired or its files
/// committed, and only then are the set-aside folders settled.
TrackedResult<std::filesystem::path> finish_repairs(const Place& place, TrailerScope scope, std::string_view name,
                                                    const std::vector<std::filesystem::path>& left);

}  // namespace common::tracked::worktree_place
