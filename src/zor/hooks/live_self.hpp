#pragma once
// Whether a Self counts as live for the hooks that serve its Psyche: the idle
// sentinel its cadence echo commune waits for, and the echo commune of a
// cleared or compacted session. A Self that `poll --setup` made is a plain
// listener, and `live start` keeps its record: once its Psyche runs, it is
// live for these hooks all the same.

#include <string_view>

#include "common/core/records.hpp"

namespace zor::hooks::live_self {

// True when `record` (Self's) says live, or says listener while the Psyche
// `<self_id>-psyche` has its ready marker and the wrapper that `live start`
// recorded for it runs. A listener without a running Psyche stays a plain
// listener.
bool counts_as_live(std::string_view self_id, const common::core::records::InfoJson& record);

}  // namespace zor::hooks::live_self
