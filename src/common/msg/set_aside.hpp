#pragma once
// Store files that hold no database (truncated, overwritten) are moved aside
// and made anew: the spool and the registry would otherwise refuse every
// later message or listener. The moved file keeps its bytes for a person to
// recover; whoever owns standard error says where it went.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/msg/sqlite.hpp"

namespace common::msg::set_aside {

// Errors that mean the file holds no usable database.
bool holds_no_database(const sqlite::Error& e);

using Opener = std::function<sqlite::Result<sqlite::Connection>()>;

// `open()`, but when it fails because the file holds no database, the file
// is moved aside as "<name>.unreadable-<UTC stamp>" with its journal files,
// noted under the name `store` ("the spool of gil", "the registry"), and
// `open()` makes a fresh one. Under the lock of the file's directory `open()`
// is tried once more first: of two openers that both met the broken file,
// the second must not move away the fresh one the first has made since.
sqlite::Result<sqlite::Connection> open_or_replace(const std::filesystem::path& file, std::string_view store,
                                                   const Opener& open);

// A store this process moved aside.
struct SetAside {
    std::string store;
    std::filesystem::path moved_to;
};
// The stores moved aside since the last call.
std::vector<SetAside> take_set_aside();
// "WARNING: <store> was not a database; moved it to <path> and started a fresh one"
std::string set_aside_warning(const SetAside& s);

}  // namespace common::msg::set_aside
