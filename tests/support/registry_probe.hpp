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

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/sqlite.hpp"
#include "support/guards.hpp"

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

// The bytes of a registry of 400 rows, all in its main file, made at `file`:
// what a test cuts short to damage one past its first pages. Empty (and a
// failure) when it could not be made.
inline std::string many_row_registry(const std::filesystem::path& file) {
    {
        auto db = common::msg::sqlite::Connection::open(file);
        if (!db || !db->exec(common::msg::registry::SCHEMA)) {
            ADD_FAILURE() << "cannot make a registry at " << file;
            return {};
        }
        for (int i = 0; i < 400; ++i)
            if (!db->exec("INSERT INTO agents VALUES ('agent-" + std::to_string(i) +
                          "', '127.0.0.1:1', 1, 'a long enough started text to fill pages')")) {
                ADD_FAILURE() << "cannot fill the registry at " << file;
                return {};
            }
    }
    return read_file(file).value_or("");
}

}  // namespace testsupport
