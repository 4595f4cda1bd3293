#pragma once
// The doctor's view of the tracked store: only reads, never repairs.

#include <vector>

#include "common/tracked/git.hpp"
#include "common/tracked/status.hpp"

namespace common::tracked::doctor {

// Never fails; every git failure degrades to empty output. Never creates,
// prunes or commits anything.
common::tracked::status::TrackedStatus doctor_status();

// Every index.lock in the tracked store: those of the trees under agents/
// and projects/, the seed's, and each git directory below seed/worktrees
// (each lock once). A lock that a crashed git left there fails every later
// commit of that tree. Reads only.
std::vector<common::tracked::git::IndexLock> index_locks();

}  // namespace common::tracked::doctor
