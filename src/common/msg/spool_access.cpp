#include "common/msg/spool_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool_schema.hpp"
#include "common/msg/wal_file.hpp"

namespace common::msg::spool_access {

Result<std::int64_t> now_secs() {
    auto now = common::core::time::now_secs();
    if (!now)
        return std::unexpected(sqlite::Error{sqlite::Error::Kind::Filesystem, EINVAL, now.error()});
    return *now;
}

namespace {

// The file a connection has open is no longer the one the path names.
sqlite::Error replaced() {
    return sqlite::Error{sqlite::Error::Kind::Filesystem, ESTALE, "the spool file was replaced while in use"};
}

// With the write lock had, what a heal may have changed while it was waited
// for: the file opened must still be the one the path names, and no heal of
// it pending. A heal holds the lock until the damaged file has gone aside.
Result<void> still_in_place(const fs::path& file, bool named) {
    if (!named)
        return std::unexpected(replaced());
    if (set_aside::heal_pending(file))
        return std::unexpected(set_aside::heal_stopped(file));
    return {};
}

Result<void> make_agent_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return {};
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
        return std::unexpected(sqlite::filesystem_error(ec, "Failed to create spool directory"));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            sqlite::filesystem_error(std::error_code(errno, std::generic_category()), "Failed to create spool directory"));
    return {};
}

// The statements the drains and enqueues run, prepared once at opening: a
// table of another shape is refused there, with SQLite's words for what is
// missing, rather than at the first message.
Result<void> check_shape(sqlite::Connection& db) {
    for (const char* sql :
         {"SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred, origin, claimed_by, claimed_at, "
          "hops FROM messages LIMIT 0",
          MARK_ROW,
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin, hops) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7)"})
        if (auto st = db.prepare(sql); !st) {
            auto e = st.error();
            e.message = "not a spool of this build: " + e.message;
            return std::unexpected(e);
        }
    return {};
}

}  // namespace

sqlite::Error invalid_id(std::string_view id) {
    return sqlite::Error{sqlite::Error::Kind::Filesystem, EINVAL, "invalid agent id: " + std::string(id)};
}

sqlite::Error linked(std::string_view id, std::error_code ec) {
    return sqlite::Error{sqlite::Error::Kind::Filesystem, ec.value(),
                         "refusing the spool of " + std::string(id) + ": a symbolic link"};
}

bool is_replaced(const sqlite::Error& e) { return e.kind == sqlite::Error::Kind::Filesystem && e.code == ESTALE; }

Result<sqlite::Transaction> Spool::begin() {
    auto tx = sqlite::Transaction::begin_immediate(db());
    if (!tx)
        return tx;
    if (auto r = still_in_place(file_, lease_.still_named()); !r)
        return std::unexpected(r.error());
    return tx;
}

// SQLite drops the commits after a damaged frame of the WAL, and its next
// write would reuse their room: the WAL is read through first.
Result<sqlite::Connection> open_as_is(const fs::path& file) {
    std::optional<shared_connection::FileId> named;
    Result<sqlite::Connection> db;
    {
        auto opening = set_aside::opening(file);
        if (!opening)
            return std::unexpected(opening.error());
        if (set_aside::heal_pending(file))
            return std::unexpected(set_aside::heal_stopped(file));
        db = sqlite::Connection::open(file);
        if (!db)
            return db;
        // Before the journal switch, the first write of an opening; it waits as
        // the switch does for another opener switching the file.
        if (auto r = db->exec("PRAGMA busy_timeout = 5000"); !r)
            return std::unexpected(r.error());
        // The first read, which opens the WAL beside the file.
        if (auto r = spool_schema::known_columns(*db); !r)
            return std::unexpected(r.error());
        named = shared_connection::file_id(file);  // no heal moves it while the lock is held
    }
    if (auto r = db->use_wal(5000); !r)
        return std::unexpected(r.error());
    {
        // Under the write lock no writer adds to the WAL while it is read.
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx)
            return std::unexpected(tx.error());
        if (auto r = still_in_place(file, named && shared_connection::file_id(file) == named); !r)
            return std::unexpected(r.error());
        if (auto r = wal_file::check(file); !r)
            return std::unexpected(r.error());
        if (auto r = spool_schema::migrate(*db); !r)
            return std::unexpected(r.error());
        if (auto r = tx->commit(); !r)
            return std::unexpected(r.error());
    }
    if (auto r = check_shape(*db); !r)
        return std::unexpected(r.error());
    return db;
}

Result<fs::path> spool_dir(std::string_view id, const fs::path& root) {
    if (!common::core::id_validate::validate_id(id))
        return std::unexpected(invalid_id(id));
    fs::path dir = root / std::string(id);
    // A link planted for the perch or its spool would take the messages out of the tree.
    std::error_code linked = common::core::kivery::refuse_link(dir);
    if (!linked)
        linked = common::core::kivery::refuse_linked_database(dir / spool::SPOOL_FILE);
    if (linked)
        return std::unexpected(spool_access::linked(id, linked));
    if (auto r = make_agent_dir(dir); !r)
        return std::unexpected(r.error());
    return dir;
}

Result<bool> heal_in(std::string_view id, const fs::path& dir) {
    return set_aside::heal(dir / spool::SPOOL_FILE, "the spool of " + std::string(id), spool_schema::salvage);
}

}  // namespace common::msg::spool_access
