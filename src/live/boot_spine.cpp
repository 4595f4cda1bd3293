/*
 * Pulls the agent identifier that follows the first PSYCHE_DEAD prefix; cutting at "<" or a line
 * feed keeps a wrapping event tag or the next line out of it.
 */
#include "live/boot_spine.hpp"

#include "common/core/id_validate.hpp"
#include "common/core/text.hpp"

namespace live::boot_spine {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
    auto at = text.find(PSYCHE_DEAD_PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + PSYCHE_DEAD_PREFIX.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    rest = common::core::text::trim_ws(rest);
    if (!common::core::id_validate::validate_id_chars(rest))
        return std::nullopt;
    return rest;
}

}  // namespace live::boot_spine
