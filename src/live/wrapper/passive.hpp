#pragma once
// The passive context: information the wrapper appends to every input of
// the Psyche on its own initiative, framed `[PASSIVE_CONTEXT kind="..."]`.
// Today only the Self's timed pulses still to come.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace live::wrapper::passive {

// The message between double quotes with \" \\ \n \r \t \0 escaped and other
// control, invisible or combining characters as \u{hex}.
std::string quote_message(std::string_view message);

// The OUTSTANDING_PULSES block for the pulse file at `path`: one line per
// entry whose integer epoch lies after `now`, in file order; empty when the
// file is missing, unreadable, not an array or has no such entry.
std::string outstanding_pulses_block(const std::filesystem::path& path, std::int64_t now);

}  // namespace live::wrapper::passive
