#include "common/msg/set_aside.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "common/core/files.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"

namespace common::msg::set_aside {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::vector<SetAside> g_set_aside;

// Moves the file aside with its journal files, unless it opens by now.
void move_aside_if_still_broken(const fs::path& file, std::string_view store, const Opener& open) {
    // Without the lock the fresh store another opener made may be the one moved: left alone.
    auto lock = common::core::lock::FileLock::directory(file.parent_path(), std::chrono::milliseconds(5000));
    if (!lock)
        return;
    {
        auto again = open();
        if (again || !holds_no_database(again.error()))
            return;
    }
    auto aside = common::core::files::move_aside_unreadable(file);
    if (!aside)
        return;
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side = file;
        side += suffix;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(side, ec))) {
            fs::path to = *aside;
            to += suffix;
            (void)common::core::no_follow::rename_entry(side, to);
        }
    }
    std::lock_guard guard(g_mutex);
    g_set_aside.push_back(SetAside{std::string(store), *aside});
}

}  // namespace

bool holds_no_database(const sqlite::Error& e) {
    return e.kind == sqlite::Error::Kind::Sqlite && (e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT);
}

sqlite::Result<sqlite::Connection> open_or_replace(const fs::path& file, std::string_view store, const Opener& open) {
    auto db = open();
    if (db || !holds_no_database(db.error()))
        return db;
    move_aside_if_still_broken(file, store, open);
    return open();
}

std::vector<SetAside> take_set_aside() {
    std::lock_guard guard(g_mutex);
    return std::exchange(g_set_aside, {});
}

std::string set_aside_warning(const SetAside& s) {
    return "WARNING: " + s.store + " was not a database; moved it to " + s.moved_to.string() +
           " and started a fresh one";
}

}  // namespace common::msg::set_aside
