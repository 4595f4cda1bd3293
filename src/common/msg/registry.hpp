#pragma once
// The agent registry `<kivery>/.registry`: where each listening perch can be
// reached over loopback TCP. The operations of one process share one
// connection (shared_connection).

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

// Opens the registry (creating it when missing). A file that holds no
// database, or not all of one (overwritten, truncated), is moved aside as
// ".registry.unreadable-<stamp>" and a fresh registry is made (see
// set_aside): listeners register again, senders spool meanwhile.
sqlite::Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery_dir);

// The error of a registry that can't be read as it is, opened read-only
// (see sqlite::Connection::open_read_only): a look before a mend writes
// nothing, not even the journal switch or the schema of an empty file.
sqlite::Result<void> check_readable(const std::filesystem::path& kivery_dir);

// Stores the address with the current process id and local time; replaces an
// earlier row of the same id.
sqlite::Result<void> register_agent(std::string_view id, const platform::socket::SocketAddr& address,
                                    const std::filesystem::path& kivery_dir);

// Lookups never fail: any problem reads as "not registered".
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& kivery_dir);
// Absent also when the stored value is no 32-bit process id.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& kivery_dir);

// What one row says: its address and, when it is one, its process id.
struct Entry {
    std::string address;
    std::optional<std::uint32_t> pid;
};
struct Row {
    std::string id;
    Entry entry;
    std::string started;  // format_timestamp of the registration
};
// Every row whose id and address are texts, in id order (the doctor's view).
sqlite::Result<std::vector<Row>> list_rows(const std::filesystem::path& kivery_dir);
// list_rows read as check_readable reads, writing nothing; an empty file
// has no rows.
sqlite::Result<std::vector<Row>> read_rows(const std::filesystem::path& kivery_dir);
// The row of `id` read at once (its pid, address and time belong together);
// nothing as for the lookups.
std::optional<Row> lookup_row(std::string_view id, const std::filesystem::path& kivery_dir);

// Whether the process a row names is no longer its listener, as the
// recorded-process check tells by the pid and `started`: gone (a zombie too),
// another user's, or a process that started after the row was written. A row
// without a pid, or whose time can't tell, is not called dead on a guess.
bool listener_gone(const Row& row);

// For a listener of `id` at `address` (this process) that goes on
// listening: registers it again when its row is gone or no longer names this
// process and address, unless the row names another listener that still runs
// (one that took the id over keeps it). A registry set aside and made anew
// loses every row; without this a listening poll would get no message live
// until it restarted. True when it registered.
sqlite::Result<bool> register_again_if_lost(std::string_view id, const platform::socket::SocketAddr& address,
                                            const std::filesystem::path& kivery_dir);

// The row a delete may take: one that still names this pid (and address),
// so a listener that registered the id since is never taken off.
struct OnlyWhile {
    std::optional<std::uint32_t> pid{};
    std::optional<platform::socket::SocketAddr> address{};
};
// Deletes the row of `id` (with `only`, just while it still says so). An id
// without a row is a success; true when a row went.
sqlite::Result<bool> unregister_agent(std::string_view id, const std::filesystem::path& kivery_dir,
                                      const OnlyWhile& only = {});

}  // namespace common::msg::registry
