/*
 * Checks identifiers against the ASCII set of `is_id_char`. `validate_id` adds a non-empty rule
 * and a 64-byte limit; `validate_id_chars` adds only the non-empty rule.
 */
#include "common/core/id_validate.hpp"

#include <algorithm>

namespace common::core::id_validate {

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool only_id_chars(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_id_char);
}

std::expected<void, std::string> validate_id(std::string_view id) {
    // A 65-byte id such as 65 'a' fails.
    if (id.empty() || id.size() > 64 || !only_id_chars(id))
        return std::unexpected(std::string(id));
    return {};
}

bool validate_id_chars(std::string_view id) {
    return !id.empty() && only_id_chars(id);
}

}  // namespace common::core::id_validate
