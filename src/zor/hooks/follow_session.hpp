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

// The record follows its session from the coding-agent process it names to
// `process`, started `now`: every field that named the old process names
// the new one. `parent_pid` and the start always; `pid` too when it was the
// old process, or when the process it names is certainly no longer the one
// the record was written for (the start moves on, and such a pid would then
// pass for whatever holds it now). A pid that is still its process (a
// listener that outlived its session) is kept.
void follow_into(common::core::records::InfoJson& info, std::uint32_t process, std::int64_t now);

struct Followed {
    std::vector<std::string> ids;       // the perches that followed, in listing order
    std::vector<std::string> failures;  // "<id>: why", one per perch that could not follow
};

// Every Self perch among `perches` whose record names the session
// `session_id` and a coding-agent process that is gone, when `process` (this
// hook's coding-agent process) is another, follows it (follow_into), on disk
// and in `perches`: each read again and written under its perch's lock. A
// record whose process still runs is left to the session that has it.
Followed follow_resumed_session(std::string_view session_id, std::optional<std::uint32_t> process,
                                Perches& perches);

}  // namespace zor::hooks::follow_session
