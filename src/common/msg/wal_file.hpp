#pragma once
// A database's WAL file read beside SQLite, by its documented format. SQLite
// reads a WAL from its first frame up to the first frame whose checksum fails
// and drops what lies after it without a word, and its next write reuses
// that room: one damaged frame loses every commit written after it. This
// tells such commits apart, and lays every whole commit over the main file
// into an image that reads as the database would without the damage.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "common/msg/sqlite.hpp"

namespace common::msg::wal_file {

// What the WAL holds now: the frames written since it last started over
// (those of its header's salts). The frames past them, left from before a
// checkpoint, no reader takes; they are not read.
struct Look {
    std::size_t frames = 0;        // whole frames of what it holds now
    std::size_t read_to = 0;       // the last commit frame SQLite reads (from 1; 0: none)
    std::size_t stops_at = 0;      // the frame SQLite stops at (0: it reads every frame it holds now)
    std::size_t lost_commits = 0;  // commits written whole after that frame, which SQLite drops
};

/// The WAL beside `db_file` ("<db_file>-wal") as SQLite reads it; a missing
/// WAL, or one whose header SQLite would not read, holds nothing.
std::expected<Look, std::error_code> look(const std::filesystem::path& db_file);

/// SQLITE_CORRUPT when the WAL holds commits SQLite would drop ("<wal> is
/// damaged at frame <n>: <m> commits written after it would be lost").
sqlite::Result<void> check(const std::filesystem::path& db_file);

/// Writes `image` (0600; replaced when there): the main file with the page of
/// every whole frame up to the last whole commit laid over it, in order, cut
/// to that commit's size. False, writing nothing, when the WAL holds no whole
/// commit: the main file alone is the database then.
std::expected<bool, std::error_code> write_image(const std::filesystem::path& db_file,
                                                 const std::filesystem::path& image);

}  // namespace common::msg::wal_file
