#pragma once
// The Spine supervisor's reading of the Touch agent's crash line
// "PSYCHE_DEAD: <id>", bare or wrapped in an event line.

#include <optional>
#include <string_view>

namespace live::boot_spine {

inline constexpr std::string_view PSYCHE_DEAD_PREFIX = "PSYCHE_DEAD: ";

// The identifier after the first "PSYCHE_DEAD: ", up to "<" or a line feed,
// trimmed; nothing when that piece is empty or holds a non-identifier character.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

}  // namespace live::boot_spine
