#pragma once
// The doctor's view of the tracked store: only reads, never repairs.

#include <vector>

#include "common/tracked/git.hpp"
#include "common/tracked/status.hpp"

namespace common::tracked::doctor {

// Never fails: what git could not answer is a problem of the snapshot (and a
// worktree's state it could not read is `unchecked`), and orphans are then
// taken from the files. Also reports what stands in the store's way (a
// link, a file where a folder belongs) and every folder that is not an
// attached worktree of its branch. Never creates, prunes or commits
// anything, and asks nothing of git through a linked seed.
common::tracked::status::TrackedStatus doctor_status();

// Every lock git left in the tracked store (git::tracked_locks): those of the
// trees under agents/ and projects/ and of their branches, the seed's, and
// those of each git directory below seed/worktrees (each lock once). A lock
// that a crashed git left there fails every later commit of that tree.
// Reads only.
std::vector<common::tracked::git::GitLock> git_locks();

}  // namespace common::tracked::doctor
