#pragma once
// The rows of a database file read off its table leaf pages one page at a
// time, by SQLite's documented file format. SQLite reaches a row only from
// its table's root page down: a damaged root or inner page hides every row
// beneath it, though the leaf pages that hold them are whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace common::msg::leaf_rows {

struct Value {
    enum class Type { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // a text's or a blob's
};

struct Row {
    std::int64_t rowid = 0;
    std::vector<Value> fields;  // as stored: an alias of the rowid reads as Null
};

/// Hands `row` each record of the table leaf pages of the database file
/// `file` (read as it is: a WAL beside it is not read) that lie on no
/// freelist, with its overflow pages; a cell that does not decode whole is
/// passed over. Rows of every table come, in page order: the caller tells
/// them by their shape. An error when the file can't be read, or its header
/// is no database's with UTF-8 text.
std::expected<void, std::error_code> each_row(const std::filesystem::path& file,
                                              const std::function<void(Row&&)>& row);

}  // namespace common::msg::leaf_rows
