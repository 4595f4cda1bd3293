#pragma once
// What the agent registry holds for an id, as the tests look it up: through
// the lookups a sender makes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/msg/registry.hpp"

namespace testsupport {

inline std::optional<std::string> registered_address(std::string_view id, const std::filesystem::path& kivery) {
    return common::msg::registry::lookup_address(id, kivery);
}

inline std::optional<std::uint32_t> registered_pid(std::string_view id, const std::filesystem::path& kivery) {
    return common::msg::registry::lookup_pid(id, kivery);
}

}  // namespace testsupport
