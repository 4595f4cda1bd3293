#pragma once
// Stores damaged as a disk or a stray write leaves them: a page of the main
// file overwritten with junk (a leaf page of rows, or a table's root page),
// or one frame of the WAL overwritten while the commits after it stay whole.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/msg/sqlite.hpp"

namespace testsupport {

namespace damaged_detail {

inline std::size_t page_size_of(std::fstream& f) {
    std::string head(100, '\0');
    f.seekg(0);
    f.read(head.data(), 100);
    std::size_t page_size = (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
    return page_size == 1 ? 65536 : page_size;
}

// Every row folded into the main file first, so the page overwritten is the one read.
inline bool fold_wal(const std::filesystem::path& db_file) {
    auto db = common::msg::sqlite::Connection::open(db_file);
    return db && db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

inline bool overwrite_folded_page(const std::filesystem::path& db_file, std::size_t page) {
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    const std::size_t page_size = page_size_of(f);
    const std::string junk(page_size, '\x5a');
    f.seekp(std::streamoff((page - 1) * page_size));
    f.write(junk.data(), std::streamsize(junk.size()));
    return f.good();
}

}  // namespace damaged_detail

// Overwrites page `page` (from 1) of the main file with junk, once every row
// is folded into it.
inline bool overwrite_page(const std::filesystem::path& db_file, std::size_t page) {
    return page >= 1 && damaged_detail::fold_wal(db_file) && damaged_detail::overwrite_folded_page(db_file, page);
}

// The page number overwritten (the middle leaf page of a table), or 0 when
// the file holds no leaf page of a table beside the first.
inline std::size_t overwrite_a_page_of_rows(const std::filesystem::path& db_file) {
    if (!damaged_detail::fold_wal(db_file))
        return 0;
    std::vector<std::size_t> leaves;
    {
        std::fstream f(db_file, std::ios::in | std::ios::binary);
        const std::size_t page_size = damaged_detail::page_size_of(f);
        const auto pages = std::filesystem::file_size(db_file) / page_size;
        for (std::size_t n = 2; n <= pages; ++n) {
            char type = 0;
            f.seekg(std::streamoff((n - 1) * page_size));
            f.read(&type, 1);
            if (type == 0x0d)  // a leaf page of a table's b-tree
                leaves.push_back(n);
        }
    }
    if (leaves.empty())
        return 0;
    const std::size_t page = leaves[leaves.size() / 2];
    return damaged_detail::overwrite_folded_page(db_file, page) ? page : 0;
}

// The root page of `table`, or 0.
inline std::size_t root_page_of(const std::filesystem::path& db_file, const std::string& table) {
    auto db = common::msg::sqlite::Connection::open(db_file);
    if (!db)
        return 0;
    auto st = db->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    if (!st || !st->bind(1, table))
        return 0;
    auto row = st->step();
    return row && *row ? std::size_t(st->column_int64(0)) : 0;
}

// Overwrites the page carried by frame `frame` (from 1) of the file's WAL,
// leaving the frame headers and every other frame as they were: SQLite then
// reads the frames before it only.
inline bool overwrite_wal_frame(const std::filesystem::path& db_file, std::size_t frame) {
    const std::filesystem::path wal = db_file.string() + "-wal";
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[32] = {};
    f.read(reinterpret_cast<char*>(head), 32);
    const std::size_t page_size = (std::size_t(head[8]) << 24) | (std::size_t(head[9]) << 16) |
                                  (std::size_t(head[10]) << 8) | std::size_t(head[11]);
    if (!f.good() || frame < 1 || page_size < 512 ||
        std::filesystem::file_size(wal) < 32 + frame * (24 + page_size))
        return false;
    const std::string junk(page_size, '\x5a');
    f.seekp(std::streamoff(32 + (frame - 1) * (24 + page_size) + 24));
    f.write(junk.data(), std::streamsize(junk.size()));
    return f.good();
}

}  // namespace testsupport
