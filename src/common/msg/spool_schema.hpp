#pragma once
// The spool file's schema as this build knows it: which tables and columns a
// spool of this build may hold, bringing an older file to SCHEMA_VERSION,
// and copying what still reads of a damaged file into a fresh one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/msg/sqlite.hpp"

namespace common::msg::spool_schema {

using sqlite::Result;

// The first column of the first row of `sql` with `args` bound, or 0.
template <typename... Args>
Result<std::int64_t> scalar(sqlite::Connection& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r)
        return std::unexpected(r.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    return *row ? st->column_int64(0) : 0;
}

/// The columns of `messages` the file has, in this build's order, reading
/// only; an error for a table or column this build does not know.
Result<std::vector<std::string>> known_columns(sqlite::Connection& db);

/// Brings the file to SCHEMA_VERSION; the caller holds its write lock. A
/// newer file is left as it is.
Result<void> migrate(sqlite::Connection& db);

/// Copies every row of `damaged` (the database file `damaged_file`, read as
/// it is) that still reads, through its table or off its leaf pages, into a
/// new spool at `fresh`: how many, or nothing when none of it reads.
Result<std::optional<std::size_t>> salvage(sqlite::Connection& damaged, const std::filesystem::path& damaged_file,
                                           const std::filesystem::path& fresh);

}  // namespace common::msg::spool_schema
