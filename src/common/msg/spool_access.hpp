#pragma once
// How every operation of the spool (spool.hpp) reaches its file: the
// spool's directory, opening the file the path names with its WAL read
// through before anything is written, healing a damaged one, and the one
// way an operation takes the write lock: on the file the path still names,
// so a writer that waited for a heal never writes into the file set aside.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/msg/set_aside.hpp"
#include "common/msg/shared_connection.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"

namespace common::msg::spool_access {

namespace fs = std::filesystem;
using sqlite::Result;

/// The clock in Unix seconds, its failure as a spool error.
Result<std::int64_t> now_secs();

/// The errors of an id that is no agent id, and of a perch or spool that is a link.
sqlite::Error invalid_id(std::string_view id);
sqlite::Error linked(std::string_view id, std::error_code ec);

/// <root>/<id>, made (0700) when missing, once the id is valid and no link
/// was planted for the perch or its spool.
Result<fs::path> spool_dir(std::string_view id, const fs::path& root);

/// A connection of its own to `file` (WAL, busy timeout 5000 ms), its WAL
/// read through (wal_file::check) and its schema brought to this build's
/// under the write lock, and only while the path still names the file
/// opened, with no heal of it pending.
Result<sqlite::Connection> open_as_is(const fs::path& file);

/// Heals the spool in `dir` (set_aside::heal with spool_schema::salvage).
Result<bool> heal_in(std::string_view id, const fs::path& dir);

/// The error of a connection whose file the path no longer names: its
/// operation runs again on the file the path names now.
bool is_replaced(const sqlite::Error& e);

/// The one mark: delivered, and no longer anyone's claim.
inline constexpr const char* MARK_ROW =
    "UPDATE messages SET delivered = 1, claimed_by = NULL, claimed_at = NULL WHERE id = ?1";

// An operation's hold on the spool: the connection lent to it, and the one
// way it takes the write lock.
class Spool {
public:
    Spool(shared_connection::Lease& lease, const fs::path& file) : lease_(lease), file_(file) {}
    sqlite::Connection& db() { return lease_.db(); }
    // When the drains last purged on this connection.
    std::optional<std::chrono::steady_clock::time_point>& last_upkeep() { return lease_.last_upkeep(); }
    /// BEGIN IMMEDIATE on the file the path still names: a writer that
    /// waited for a heal writes nothing into the file set aside; its
    /// operation runs again on the healed one.
    Result<sqlite::Transaction> begin();

private:
    shared_connection::Lease& lease_;
    const fs::path& file_;
};

inline constexpr int MAX_TRIES = 4;

/// Runs `attempt()` again when it met a file replaced under it (the healed
/// one is opened then), or, once, after healing a damaged one: a damaged
/// file would refuse every later message, and a damaged page may show only
/// at the statement that reaches it (whose transaction rolled back).
template <typename T, typename Attempt>
Result<T> healing(std::string_view id, const fs::path& dir, Attempt attempt) {
    bool healed = false;
    for (int tries = 1;; ++tries) {
        Result<T> r = attempt();
        if (r || tries == MAX_TRIES)
            return r;
        if (is_replaced(r.error()))
            continue;
        if (healed || !set_aside::holds_no_database(r.error()))
            return r;
        if (auto h = heal_in(id, dir); !h)
            return std::unexpected(h.error());
        healed = true;
    }
}

/// Runs `op(spool)` on this process's connection to the spool of `id` (see
/// shared_connection), through healing().
template <typename T, typename Op>
Result<T> on_spool(std::string_view id, const fs::path& root, Op op) {
    auto dir = spool_dir(id, root);
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path file = *dir / spool::SPOOL_FILE;
    return healing<T>(id, *dir, [&] {
        return shared_connection::with<T>(
            file, [&] { return open_as_is(file); },
            [&](shared_connection::Lease& lease) {
                Spool s(lease, file);
                return op(s);
            });
    });
}

}  // namespace common::msg::spool_access
