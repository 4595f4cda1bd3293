#include "live/boot_spine.hpp"

#include "common/core/text.hpp"

namespace live::boot_spine {

namespace {

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
    auto at = text.find(PSYCHE_DEAD_PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + PSYCHE_DEAD_PREFIX.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    rest = common::core::text::trim_ws(rest);
    if (rest.empty())
        return std::nullopt;
    for (char c : rest)
        if (!is_id_char(c))
            return std::nullopt;
    return rest;
}

}  // namespace live::boot_spine
