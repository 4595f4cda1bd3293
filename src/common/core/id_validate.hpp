#pragma once
// The agent identifier rule, applied before an identifier reaches a path,
// a branch name or a git command.

#include <expected>
#include <string>
#include <string_view>

namespace common::core::id_validate {

// 1 to 64 bytes of A-Z, a-z, 0-9, '-' and '_'. The error is the rejected
// identifier itself; callers word their own refusal around it.
std::expected<void, std::string> validate_id(std::string_view id);

}  // namespace common::core::id_validate
