#pragma once
// What the agent registry holds for an id, as the tests look it up: through
// the lookups a sender makes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/kivery.hpp"
#include "common/msg/registry.hpp"

namespace testsupport {

inline std::optional<std::string> registered_address(std::string_view id, const std::filesystem::path& kivery) {
    return common::msg::registry::lookup_address(id, kivery);
}

inline std::optional<std::uint32_t> registered_pid(std::string_view id, const std::filesystem::path& kivery) {
    return common::msg::registry::lookup_pid(id, kivery);
}

// Waits up to `within` until the home tree's registry names `pid` as the
// listener of `id`.
inline bool wait_until_registered(std::string_view id, int pid,
                                  std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < give_up) {
        if (registered_pid(id, common::core::kivery::kivery_dir()) == static_cast<std::uint32_t>(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace testsupport
