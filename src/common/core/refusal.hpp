#pragma once
// Refusal texts: an upper-case tag and its colon, then the detail. Agents
// match the tag with its colon, and a tag that names an identifier is
// followed by it directly ("INVALID_ID:a/b"). A refusal is one line always:
// what it echoes of its input has its control characters escaped. Library
// code returns these texts as errors; handlers print them (cli::refuse).

#include <optional>
#include <string>
#include <string_view>

namespace common::core::refusal {

inline constexpr std::string_view INVALID_ID = "INVALID_ID:";
inline constexpr std::string_view NOT_UTF8 = "NOT_UTF8:";

// "INVALID_ID:<id>", the id's control characters escaped; the empty id gives
// the tag alone.
std::string invalid_id(std::string_view id);

// The one rule for text a command stores (a context, an amendment, a
// commune, a final message, an alarm): text that is not UTF-8 is refused
// whole and nothing is written, so no stored file holds what its readers
// can't read. Nothing for UTF-8 text; otherwise "<tag> <what> is not valid
// UTF-8 (byte 0xe9 at offset 3); nothing stored".
std::optional<std::string> not_utf8(std::string_view what, std::string_view text, std::string_view tag = NOT_UTF8);

// `text` with every control character escaped ("\x0a"), so it prints as one
// line whatever identifier or input it carries.
std::string one_line(std::string_view text);

}  // namespace common::core::refusal
