#pragma once
// The passive context: information the wrapper appends to every input of
// the Psyche on its own initiative, framed `[PASSIVE_CONTEXT kind="..."]`.
// Today only the Self's timed pulses still to come.

#include <cstdint>
#include <filesystem>
#include <string>

namespace live::wrapper::passive {

// The OUTSTANDING_PULSES block for the pulse file at `path`: one line per
// entry whose integer epoch lies after `now`, in file order; empty when the
// file is missing, unreadable, not an array or has no such entry.
std::string outstanding_pulses_block(const std::filesystem::path& path, std::int64_t now);

}  // namespace live::wrapper::passive
