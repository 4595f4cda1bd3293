#pragma once
// The agent identifier rules, applied before an identifier reaches a path,
// a branch name or a git command. Perches and the tracked store allow the
// same characters; only perch identifiers have a length limit.

#include <expected>
#include <string>
#include <string_view>

namespace common::core::id_validate {

// A-Z, a-z, 0-9, '-' and '_'.
bool is_id_char(char c);

// True when every character of `text` is an identifier character (also for
// the empty text).
bool only_id_chars(std::string_view text);

// The perch rule: 1 to 64 bytes of identifier characters. The error is the
// rejected identifier itself; callers word their own refusal around it.
std::expected<void, std::string> validate_id(std::string_view id);

// The tracked store's rule: identifier characters, not empty, no length limit.
bool validate_id_chars(std::string_view id);

}  // namespace common::core::id_validate
