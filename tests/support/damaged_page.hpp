#pragma once
// A store with one page of rows overwritten, as a disk or a stray write
// leaves it: every row is folded into the main file first, then the middle
// leaf page of a table is overwritten with junk.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/msg/sqlite.hpp"

namespace testsupport {

// The page number overwritten, or 0 when the file holds no leaf page of a
// table beside the first.
inline std::size_t overwrite_a_page_of_rows(const std::filesystem::path& db_file) {
    {
        auto db = common::msg::sqlite::Connection::open(db_file);
        if (!db || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)"))
            return 0;
    }
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(100, '\0');
    f.read(head.data(), 100);
    std::size_t page_size = (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
    if (page_size == 1)
        page_size = 65536;
    const auto pages = std::filesystem::file_size(db_file) / page_size;
    std::vector<std::size_t> leaves;
    for (std::size_t n = 2; n <= pages; ++n) {
        char type = 0;
        f.seekg(std::streamoff((n - 1) * page_size));
        f.read(&type, 1);
        if (type == 0x0d)  // a leaf page of a table's b-tree
            leaves.push_back(n);
    }
    if (leaves.empty())
        return 0;
    const std::size_t page = leaves[leaves.size() / 2];
    const std::string junk(page_size, '\x5a');
    f.seekp(std::streamoff((page - 1) * page_size));
    f.write(junk.data(), std::streamsize(junk.size()));
    return f.good() ? page : 0;
}

}  // namespace testsupport
