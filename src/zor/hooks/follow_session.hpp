#pragma once
// A perch follows its session into a new coding-agent process: `claude
// --resume` goes on with the session under another process, and the record
// still names the one that exited, so the Psyche started from there would
// count its Self as gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/records.hpp"

namespace zor::hooks::follow_session {

using Perches = std::vector<std::pair<std::string, common::core::records::InfoJson>>;

// The Self perch among `perches` whose record names the session
// `session_id` and a coding-agent process that is gone, when `process` (this
// hook's coding-agent process) is another: its record names `process` and
// now as its start, as a setup run in this session writes them, on disk and
// in `perches`. A record whose process still runs is left to the session
// that has it. The id of the perch that followed, when one did.
std::optional<std::string> follow_resumed_session(std::string_view session_id, std::optional<std::uint32_t> process,
                                                  Perches& perches);

}  // namespace zor::hooks::follow_session
