#pragma once
// Refusal texts: an upper-case tag and its colon, then the detail. Agents
// match the tag with its colon, and a tag that names an identifier is
// followed by it directly ("INVALID_ID:a/b"). A refusal is one line always:
// what it echoes of its input has its control characters escaped. Library
// code returns these texts as errors; handlers print them (cli::refuse).

#include <string>
#include <string_view>

namespace common::core::refusal {

inline constexpr std::string_view INVALID_ID = "INVALID_ID:";

// "INVALID_ID:<id>", the id's control characters escaped; the empty id gives
// the tag alone.
std::string invalid_id(std::string_view id);

// `text` with every control character escaped ("\x0a"), so it prints as one
// line whatever identifier or input it carries.
std::string one_line(std::string_view text);

}  // namespace common::core::refusal
