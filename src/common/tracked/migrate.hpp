#pragma once
// Migration of the older flat layout (<id>.log, <id>.md, <id>-memformat.xml in
// the tracked root) into per-agent worktrees.

#include <cstdint>
#include <string_view>

#include "common/tracked/error.hpp"

namespace common::tracked::migrate {

using common::tracked::error::TrackedResult;

// Moves <id>.log, <id>.md and <id>-memformat.xml from the tracked root into
// agents/<id>/ and commits them per agent; returns how many agents were committed.
// A nested call on the same thread returns 0 at once.
TrackedResult<std::uint64_t> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the perch record when it does not exist yet.
bool synthesize_tracked_info(std::string_view agent_id);

}  // namespace common::tracked::migrate
