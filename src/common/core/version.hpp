#pragma once
// Version numbers of the tool: "X.Y.Z", compared part by part, and this
// build's own.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common::core::version {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "X.Y.Z" with three unsigned 32-bit decimal parts; nothing otherwise.
std::optional<Version> parse_version(std::string_view text);

// The version this executable was built as.
inline constexpr std::string_view BUILD_VERSION = ZOR_VERSION;

}  // namespace common::core::version
