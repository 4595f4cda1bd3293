#pragma once
// Store files that hold no database (truncated, overwritten) are moved aside
// and made anew: the spool and the registry would otherwise refuse every
// later message or listener. The moved file keeps its bytes for a person to
// recover; whoever owns standard error says where it went.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/lock.hpp"
#include "common/msg/sqlite.hpp"

namespace common::msg::set_aside {

// Errors that mean the file holds no usable database.
bool holds_no_database(const sqlite::Error& e);

// What a damaged file reads as, WAL included: SQLITE_CORRUPT or
// SQLITE_NOTADB when SQLite finds a page of `db` (open on `file`) damaged,
// or when its WAL holds commits SQLite would drop (wal_file::check).
sqlite::Result<void> check_whole(sqlite::Connection& db, const std::filesystem::path& file);

using Opener = std::function<sqlite::Result<sqlite::Connection>()>;

// `open()`, but when it fails because the file holds no database, the file
// is moved aside as "<name>.unreadable-<UTC stamp>" with its journal files,
// noted under the name `store` ("the spool of gil", "the registry"), and
// `open()` makes a fresh one. Under the lock of the file's directory `open()`
// is tried once more first: of two openers that both met the broken file,
// the second must not move away the fresh one the first has made since.
sqlite::Result<sqlite::Connection> open_or_replace(const std::filesystem::path& file, std::string_view store,
                                                   const Opener& open);

// Builds a fresh store at `fresh` from what `damaged` (the database file
// `damaged_file`, with no WAL beside it to read) still reads: how many rows
// it saved, or nothing when it held no database to read at all.
using Salvage = std::function<sqlite::Result<std::optional<std::size_t>>(
    sqlite::Connection& damaged, const std::filesystem::path& damaged_file, const std::filesystem::path& fresh)>;

// Heals `file` when SQLite finds it damaged (a page overwritten, the file
// cut short or no database at all) or its WAL holds commits SQLite would
// drop (wal_file::check): under the lock of its directory, holding the
// file's write lock, and only while the file is still found damaged then,
// `salvage` builds the fresh store beside it as "<name>.heal-part" (from
// "<name>.heal-image", the main file with every whole commit of its WAL laid
// over it, when the WAL holds any), which becomes "<name>.heal" once whole;
// then the damaged file goes aside with its journal files as
// "<name>.unreadable-<stamp>" and "<name>.heal" takes its name. Every other
// user of the file is kept out meanwhile: one that waited for the write lock
// finds, once it has it, that the path names another file now (see
// shared_connection::Lease::still_named) or that a heal is pending, and
// writes nothing there. A heal stopped midway is finished by the next one
// (see heal_pending). True when this call healed it or finished a heal;
// false when it was whole (another process healed it first).
sqlite::Result<bool> heal(const std::filesystem::path& file, std::string_view store, const Salvage& salvage);

// Whether a heal of `file` was stopped with its fresh store whole: the next
// user finishes it (heal) before using the file, and no one writes into the
// file meanwhile.
bool heal_pending(const std::filesystem::path& file);
// The error a user of `file` meets while heal_pending(file): one that holds_no_database.
sqlite::Error heal_stopped(const std::filesystem::path& file);

// The lock a heal of `file` holds throughout, for a user to hold while it
// opens the file and first reads it: no opening then makes a fresh file
// where a heal has just moved the damaged one from, beside a WAL not yet
// moved (SQLite deletes a WAL it finds beside an empty file), nor reads a
// WAL a heal is moving. Waited for as long as a heal may take.
sqlite::Result<common::core::lock::FileLock> opening(const std::filesystem::path& file);

// A store this process moved aside.
struct SetAside {
    std::string store;
    std::filesystem::path moved_to;
    std::optional<std::size_t> saved{};  // rows a heal saved from a damaged store
};
// The stores moved aside since the last call.
std::vector<SetAside> take_set_aside();
// "WARNING: <store> was not a database; moved it to <path> and started a fresh one", or for a heal
// "WARNING: <store> was damaged; saved <n> messages into a fresh one and moved the damaged file to <path>"
std::string set_aside_warning(const SetAside& s);

}  // namespace common::msg::set_aside
