#pragma once
// The agent registry `<kivery>/.registry`: where each listening perch can be
// reached over loopback TCP. Every operation opens its own connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/msg/sqlite.hpp"
#include "platform/socket.hpp"

namespace common::msg::registry {

inline constexpr const char* REGISTRY_FILE = ".registry";
inline constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

sqlite::Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery_dir);

// Stores the address with the current process id and local time; replaces an
// earlier row of the same id.
sqlite::Result<void> register_agent(std::string_view id, const platform::socket::SocketAddr& address,
                                    const std::filesystem::path& kivery_dir);

// Lookups never fail: any problem reads as "not registered".
struct Entry {
    std::string address;
    std::optional<std::uint32_t> pid;  // absent when the stored value is no process id
};
// Address and pid of one row in one query (what a sender needs before dialling).
std::optional<Entry> lookup_entry(std::string_view id, const std::filesystem::path& kivery_dir);

struct Row {
    std::string id;
    Entry entry;
    std::string started;  // format_timestamp of the registration
};
// Every row whose id and address are texts, in id order (the doctor's view).
sqlite::Result<std::vector<Row>> list_rows(const std::filesystem::path& kivery_dir);

// Deletes the row of `id` only while it still names `pid` (and `address`,
// when given), so a listener that registered the id since is never taken off.
// True when the row went.
sqlite::Result<bool> unregister_own(std::string_view id, std::uint32_t pid,
                                    const std::optional<platform::socket::SocketAddr>& address,
                                    const std::filesystem::path& kivery_dir);

}  // namespace common::msg::registry
