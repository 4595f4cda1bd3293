#include "common/msg/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <chrono>
#include <mutex>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/shared_connection.hpp"

namespace common::msg::spool {

namespace {

// The clock, its failure as a spool error.
Result<std::int64_t> now_secs() {
    auto now = common::core::time::now_secs();
    if (!now)
        return std::unexpected(sqlite::Error{sqlite::Error::Kind::Filesystem, EINVAL, now.error()});
    return *now;
}

sqlite::Error invalid_id(std::string_view id) {
    return sqlite::Error{sqlite::Error::Kind::Filesystem, EINVAL, "invalid agent id: " + std::string(id)};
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

// Columns that version 0 files may lack, with the statement that adds each.
constexpr std::pair<const char*, const char*> LATE_COLUMNS[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
    {"origin", "ALTER TABLE messages ADD COLUMN origin INTEGER NOT NULL DEFAULT 0"},
};

// Version 3: the waiting rows and the rows that can expire are found without
// reading the delivered history, which only grows.
constexpr const char* LATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (id) WHERE ttl_seconds > 0",
};

// Brings the file to SCHEMA_VERSION. The version is read again under the
// write lock, so of two processes opening an old file one migrates it and the
// other finds it done. A newer file is left as it is.
Result<void> migrate(sqlite::Connection& db) {
    auto version = scalar(db, "PRAGMA user_version");
    if (!version)
        return std::unexpected(version.error());
    if (*version >= SCHEMA_VERSION)
        return {};
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx)
        return std::unexpected(tx.error());
    version = scalar(db, "PRAGMA user_version");
    if (!version)
        return std::unexpected(version.error());
    if (*version >= SCHEMA_VERSION)
        return {};
    if (auto r = db.exec(SCHEMA); !r)
        return r;
    for (auto [column, add] : LATE_COLUMNS) {
        auto present =
            scalar(db, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = ?1", std::string_view(column));
        if (!present)
            return std::unexpected(present.error());
        if (*present == 0)
            if (auto r = db.exec(add); !r)
                return r;
    }
    for (const char* index : LATE_INDEXES)
        if (auto r = db.exec(index); !r)
            return r;
    if (auto r = db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)); !r)
        return r;
    return tx->commit();
}

void touch_marker(std::string_view id) {
    auto path = common::core::kivery::perch_dir(id) / HAS_MESSAGES_FILE;
    (void)common::core::files::write_private_file(path, "", common::core::files::WriteMode::Truncate);
}

// Runs `op(db, upkeep)` on this process's connection to the spool of `id`
// (see shared_connection); `upkeep` is when the drains last purged on it.
template <typename T, typename Op>
Result<T> on_spool(std::string_view id, const fs::path& root, Op op);

Result<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& root,
                     const char* sql, Origin origin) {
    auto r = on_spool<void>(id, root, [&](sqlite::Connection& db, auto&) -> Result<void> {
        auto now = now_secs();
        if (!now)
            return std::unexpected(now.error());
        auto st = db.prepare(sql);
        if (!st)
            return std::unexpected(st.error());
        if (auto r = st->bind_all(from_id, body, *now, std::int64_t{0}, std::int64_t{origin == Origin::Zor}); !r)
            return r;
        // The one commit a sender waits for reaches the disk before it is told
        // QUEUED; the drains' marks need not (a lost mark repeats, never loses).
        if (auto r = db.exec("PRAGMA synchronous = FULL"); !r)
            return r;
        auto ran = st->run();
        if (auto r = db.exec("PRAGMA synchronous = NORMAL"); !r)
            return r;
        return ran;
    });
    if (r)
        touch_marker(id);
    return r;
}

Result<std::int64_t> count(std::string_view id, const fs::path& root, const char* sql) {
    return on_spool<std::int64_t>(id, root,
                                  [&](sqlite::Connection& db, auto&) -> Result<std::int64_t> {
                                      auto now = now_secs();
                                      if (!now)
                                          return std::unexpected(now.error());
                                      return scalar(db, sql, *now);
                                  });
}

// One mark statement per row, prepared once.
Result<void> mark_rows(sqlite::Connection& db, const std::vector<std::int64_t>& ids) {
    if (ids.empty())
        return {};
    auto st = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    if (!st)
        return std::unexpected(st.error());
    for (auto row_id : ids) {
        if (auto r = st->bind(1, row_id); !r)
            return r;
        if (auto r = st->run(); !r)
            return r;
        if (auto r = st->reset(); !r)
            return r;
    }
    return {};
}

// The drain and the peek read through this one statement: ?1 takes
// deferred rows too, ?2 is the row limit (negative: none), ?3 the clock, so an
// expired row is never handed out between two purges.
constexpr const char* PENDING_ROWS =
    "SELECT id, from_id, body, created_at, origin FROM messages WHERE delivered = 0 AND (?1 OR deferred = 0) "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?3) ORDER BY id ASC LIMIT ?2";

// Expired rows are purged at the first drain of a connection, then at most
// this often: a purge per message would cost a backlog's whole length.
constexpr auto PURGE_EVERY = std::chrono::seconds(60);

// Purges when due, then reads the rows `which` names inside one BEGIN
// IMMEDIATE transaction, then marks the first `marked(rows)` of them before
// committing.
template <typename Marked>
Result<std::vector<SpoolRow>> take_rows(std::string_view id, const fs::path& root, Pending which, Marked marked) {
    using Upkeep = std::optional<std::chrono::steady_clock::time_point>;
    return on_spool<std::vector<SpoolRow>>(
        id, root, [&](sqlite::Connection& db, Upkeep& purged) -> Result<std::vector<SpoolRow>> {
            auto tx = sqlite::Transaction::begin_immediate(db);
            if (!tx)
                return std::unexpected(tx.error());
            auto now = std::chrono::steady_clock::now();
            if (!purged || now - *purged >= PURGE_EVERY) {
                if (auto r = purge_expired(db); !r)
                    return std::unexpected(r.error());
                purged = now;
            }
            std::vector<SpoolRow> rows;
            {
                auto st = db.prepare(PENDING_ROWS);
                if (!st)
                    return std::unexpected(st.error());
                auto limit = which.limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(which.limit);
                auto clock = now_secs();
                if (!clock)
                    return std::unexpected(clock.error());
                if (auto r = st->bind_all(std::int64_t{which.deferred}, limit, *clock); !r)
                    return std::unexpected(r.error());
                std::size_t bytes = 0;
                while (which.max_bytes == 0 || bytes < which.max_bytes) {
                    auto more = st->step();
                    if (!more)
                        return std::unexpected(more.error());
                    if (!*more)
                        break;
                    rows.push_back(SpoolRow{st->column_int64(0), st->column_text(1), st->column_text(2),
                                            st->column_int64(3),
                                            st->column_int64(4) == 1 ? Origin::Zor : Origin::Agent});
                    bytes += rows.back().from_id.size() + rows.back().body.size();
                }
            }
            std::size_t n = std::min(rows.size(), static_cast<std::size_t>(marked(std::as_const(rows))));
            std::vector<std::int64_t> ids;
            for (std::size_t i = 0; i < n; ++i)
                ids.push_back(rows[i].id);
            if (auto r = mark_rows(db, ids); !r)
                return std::unexpected(r.error());
            if (auto r = tx->commit(); !r)
                return std::unexpected(r.error());
            return rows;
        });
}

// How many rows a drain marks: all it read, or none for a peek.
constexpr auto ALL = [](const std::vector<SpoolRow>& rows) { return rows.size(); };
constexpr auto NONE = [](const std::vector<SpoolRow>&) { return std::size_t{0}; };

// The frame payload's header form, without the frame's final line feed.
std::string drained_text(const SpoolRow& row) {
    std::string text = protocol::format_payload(row.from_id, row.body);
    text.pop_back();
    return text;
}

Result<std::vector<std::string>> drain_texts(std::string_view id, const fs::path& root, Pending which) {
    auto rows = take_rows(id, root, which, ALL);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<std::string> texts;
    texts.reserve(rows->size());
    for (const auto& row : *rows)
        texts.push_back(drained_text(row));
    return texts;
}

// The statements the drains and enqueues run, prepared once at opening: a
// table of another shape is refused there, with SQLite's words for what is
// missing, rather than at the first message.
Result<void> check_shape(sqlite::Connection& db) {
    for (const char* sql :
         {"SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred, origin FROM messages LIMIT 0",
          "UPDATE messages SET delivered = 1 WHERE id = ?1",
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6)"})
        if (auto st = db.prepare(sql); !st) {
            auto e = st.error();
            e.message = "not a spool of this build: " + e.message;
            return std::unexpected(e);
        }
    return {};
}

Result<sqlite::Connection> open_as_is(const fs::path& file) {
    auto db = sqlite::Connection::open(file);
    if (!db)
        return db;
    if (auto r = db->use_wal(5000); !r)
        return std::unexpected(r.error());
    if (auto r = migrate(*db); !r)
        return std::unexpected(r.error());
    if (auto r = check_shape(*db); !r)
        return std::unexpected(r.error());
    return db;
}

// The spool's directory once the id is valid and no link was planted for it.
Result<fs::path> spool_dir(std::string_view id, const fs::path& root) {
    if (!common::core::id_validate::validate_id(id))
        return std::unexpected(invalid_id(id));
    fs::path dir = root / std::string(id);
    // A link planted for the perch or its spool would take the messages out of the tree.
    std::error_code linked = common::core::kivery::refuse_link(dir);
    if (!linked)
        linked = common::core::kivery::refuse_linked_database(dir / SPOOL_FILE);
    if (linked)
        return std::unexpected(sqlite::Error{sqlite::Error::Kind::Filesystem, linked.value(),
                                             "refusing the spool of " + std::string(id) + ": a symbolic link"});
    if (auto r = make_agent_dir(dir); !r)
        return std::unexpected(r.error());
    return dir;
}

// A broken file would refuse every later message: it is kept for recovery
// and a fresh spool goes on.
Result<sqlite::Connection> open_in(std::string_view id, const fs::path& dir) {
    const fs::path file = dir / SPOOL_FILE;
    return set_aside::open_or_replace(file, "the spool of " + std::string(id), [&] { return open_as_is(file); });
}

template <typename T, typename Op>
Result<T> on_spool(std::string_view id, const fs::path& root, Op op) {
    auto dir = spool_dir(id, root);
    if (!dir)
        return std::unexpected(dir.error());
    return shared_connection::with<T>(
        *dir / SPOOL_FILE, [&] { return open_in(id, *dir); },
        [&](shared_connection::Lease& lease) { return op(lease.db(), lease.last_upkeep()); });
}

}  // namespace

fs::path spool_file(std::string_view id, const fs::path& root) { return root / std::string(id) / SPOOL_FILE; }

Result<sqlite::Connection> open_spool(std::string_view id, const fs::path& root) {
    auto dir = spool_dir(id, root);
    if (!dir)
        return std::unexpected(dir.error());
    return open_in(id, *dir);
}

Result<void> check_usable(std::string_view id, const fs::path& root) {
    return on_spool<void>(id, root, [](sqlite::Connection& db, auto&) -> Result<void> {
        auto tx = sqlite::Transaction::begin_immediate(db);
        if (!tx)
            return std::unexpected(tx.error());
        return {};  // rolled back: nothing was written
    });
}

Result<void> spool_message(std::string_view id, std::string_view from_id, std::string_view body,
                           const fs::path& root, Origin origin) {
    return enqueue(id, from_id, body, root,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin) "
                   "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                   origin);
}

Result<void> spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                                    const fs::path& root) {
    return enqueue(id, from_id, body, root,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin) "
                   "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                   Origin::Agent);
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& root) {
    return count(id, root,
                 "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
                 "ttl_seconds >= ?1)");
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& root) {
    return count(id, root,
                 "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
                 "created_at + ttl_seconds >= ?1)");
}

Result<void> purge_expired(sqlite::Connection& db) {
    auto now = now_secs();
    if (!now)
        return std::unexpected(now.error());
    auto st = db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
    if (!st)
        return std::unexpected(st.error());
    if (auto r = st->bind(1, *now); !r)
        return r;
    return st->run();
}

Result<std::size_t> drain_through(std::string_view id, const fs::path& root, const Deliver& deliver,
                                  Pending which) {
    std::size_t handed_out = 0;
    auto rows = take_rows(id, root, which, [&](const std::vector<SpoolRow>& pending) {
        handed_out = pending.empty() ? 0 : std::min(deliver(pending), pending.size());
        return handed_out;
    });
    if (!rows)
        return std::unexpected(rows.error());
    return handed_out;
}

Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root) {
    return drain_texts(id, root, {.deferred = true});
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root) {
    auto texts = drain_texts(id, root, {.deferred = true, .limit = 1});
    if (!texts)
        return std::unexpected(texts.error());
    if (texts->empty())
        return std::optional<std::string>{};
    return std::optional<std::string>{std::move(texts->front())};
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root) {
    return drain_texts(id, root, {.deferred = false});
}

Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view id, const fs::path& root) {
    auto rows = take_rows(id, root, {.deferred = false}, ALL);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<DrainedMessage> out;
    out.reserve(rows->size());
    for (auto& row : *rows)
        out.push_back(DrainedMessage{std::move(row.from_id), std::move(row.body), row.created_at});
    return out;
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& root) {
    return take_rows(id, root, {.deferred = true}, NONE);
}

Result<void> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids, const fs::path& root) {
    if (ids.empty())
        return {};
    return on_spool<void>(id, root, [&](sqlite::Connection& db, auto&) -> Result<void> {
        auto tx = sqlite::Transaction::begin_immediate(db);
        if (!tx)
            return std::unexpected(tx.error());
        if (auto r = mark_rows(db, ids); !r)
            return r;
        return tx->commit();
    });
}

}  // namespace common::msg::spool
