/*
 * Parses "X.Y.Z" into three unsigned 32-bit parts; anything else gives nothing.
 */
#include "common/core/version.hpp"

#include <charconv>

namespace common::core::version {

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return std::nullopt;
        std::string_view part = text.substr(0, dot);
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // The digit check leaves only overflow to fail here, e.g. "4294967296" overflows a part.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (ec != std::errc{} || end != part.data() + part.size())
            return std::nullopt;
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace common::core::version
