#pragma once
// Refusal texts: an upper-case tag and its colon, then the detail. Agents
// match the tag with its colon, and a tag that names an identifier is
// followed by it directly ("INVALID_ID:a/b"). Library code returns these
// texts as errors; handlers print them (cli::refuse).

#include <string>
#include <string_view>

namespace common::core::refusal {

inline constexpr std::string_view INVALID_ID = "INVALID_ID:";

// "INVALID_ID:<id>"; the empty id gives the tag alone.
std::string invalid_id(std::string_view id);

}  // namespace common::core::refusal
