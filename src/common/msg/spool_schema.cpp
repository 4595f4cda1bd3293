#include "common/msg/spool_schema.hpp"

#include <algorithm>
#include <climits>
#include <sqlite3.h>

#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"

namespace common::msg::spool_schema {

namespace fs = std::filesystem;
using spool::SCHEMA;
using spool::SCHEMA_VERSION;

namespace {

// Every table and column this build knows a spool to hold: a file with any
// other was made by a newer build, which may rely on what this one would
// neither read nor keep, so it is refused before anything is written into
// it, and a heal copies these columns. The one place a column is named for
// that check.
constexpr std::pair<std::string_view, std::string_view> KNOWN_COLUMNS[] = {
    {"messages", "id"},          {"messages", "from_id"},    {"messages", "body"},
    {"messages", "created_at"},  {"messages", "ttl_seconds"}, {"messages", "delivered"},
    {"messages", "deferred"},    {"messages", "origin"},     {"messages", "claimed_by"},
    {"messages", "claimed_at"},  {"messages", "hops"},       {"sqlite_sequence", "name"},
    {"sqlite_sequence", "seq"},
};

bool known(std::string_view table, std::string_view column) {
    return std::ranges::any_of(KNOWN_COLUMNS, [&](const auto& k) { return k.first == table && k.second == column; });
}

// Columns that version 0 files may lack, with the statement that adds each.
constexpr std::pair<const char*, const char*> LATE_COLUMNS[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
    {"origin", "ALTER TABLE messages ADD COLUMN origin INTEGER NOT NULL DEFAULT 0"},
    {"claimed_by", "ALTER TABLE messages ADD COLUMN claimed_by INTEGER"},
    {"claimed_at", "ALTER TABLE messages ADD COLUMN claimed_at INTEGER"},
    {"hops", "ALTER TABLE messages ADD COLUMN hops INTEGER NOT NULL DEFAULT 0"},
};

// Version 3: the waiting rows and the rows that can expire are found without
// reading the delivered history, which only grows. Version 4: the few rows
// claimed at a time are found without reading the waiting ones.
constexpr const char* LATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (id) WHERE ttl_seconds > 0",
    "CREATE INDEX IF NOT EXISTS messages_claimed ON messages (claimed_by) WHERE claimed_by IS NOT NULL",
};

// The first column of the first row of `sql`, when it reads.
std::optional<std::int64_t> read_number(sqlite::Connection& db, std::string_view sql) {
    auto n = scalar(db, sql);
    return n ? std::optional(*n) : std::nullopt;
}

// How far the ids go, read where it can be: the id counter, the last row.
std::int64_t last_id(sqlite::Connection& db, std::int64_t reached) {
    auto seq = read_number(db, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    auto max = read_number(db, "SELECT MAX(id) FROM messages");
    if (!seq && !max)
        return reached + 100000;  // neither reads: look a stretch beyond what did
    return std::max(seq.value_or(0), max.value_or(0));
}

}  // namespace

// Reads the tables and columns of the file, writing nothing: an error for a
// newer build's spool, else the columns of `messages` it has, in this build's
// order (none when it has no table yet).
Result<std::vector<std::string>> known_columns(sqlite::Connection& db) {
    auto st = db.prepare(
        "SELECT m.name, p.name FROM sqlite_master AS m, pragma_table_info(m.name) AS p WHERE m.type = 'table' "
        "AND (m.name NOT LIKE 'sqlite%' OR m.name = 'sqlite_sequence')");
    if (!st)
        return std::unexpected(st.error());
    std::vector<std::string> have;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        const std::string table = st->column_text(0), column = st->column_text(1);
        if (!known(table, column))
            return std::unexpected(sqlite::Error{
                sqlite::Error::Kind::Sqlite, SQLITE_ERROR,
                "a spool of a newer build (" + table + "." + column + " is unknown to this build); left as it is"});
        if (table == "messages")
            have.push_back(column);
    }
    std::vector<std::string> ordered;
    for (const auto& [table, column] : KNOWN_COLUMNS)
        if (table == "messages" && std::ranges::find(have, column) != have.end())
            ordered.emplace_back(column);
    return ordered;
}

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

// Copies every row of `damaged` that still reads into `fresh` as it is
// (delivered or waiting, claimed or not, its id kept). One damaged page
// ends a scan, so the scan goes on past it id by id: a lookup of each id
// reads only the pages on its way.
Result<std::optional<std::size_t>> salvage(sqlite::Connection& damaged, const fs::path& fresh) {
    auto columns = known_columns(damaged);
    if (!columns && !set_aside::holds_no_database(columns.error()))
        return std::unexpected(columns.error());
    auto into = sqlite::Connection::open(fresh);
    if (!into)
        return std::unexpected(into.error());
    if (auto r = migrate(*into); !r)
        return std::unexpected(r.error());
    if (!columns)
        return std::optional<std::size_t>{};  // nothing of it reads: a fresh spool
    if (columns->empty() || columns->front() != "id")
        return std::optional<std::size_t>{0};
    std::string names, slots;
    for (std::size_t i = 0; i < columns->size(); ++i) {
        names += (i ? ", " : "") + (*columns)[i];
        slots += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    auto scan = damaged.prepare("SELECT " + names + " FROM messages WHERE id >= ?1 ORDER BY id");
    auto lookup = damaged.prepare("SELECT " + names + " FROM messages WHERE id = ?1");
    if (!scan || !lookup)
        return std::unexpected(!scan ? scan.error() : lookup.error());
    auto tx = sqlite::Transaction::begin_immediate(*into);
    if (!tx)
        return std::unexpected(tx.error());
    auto insert = into->prepare("INSERT INTO messages (" + names + ") VALUES (" + slots + ")");
    if (!insert)
        return std::unexpected(insert.error());
    auto copy = [&](const sqlite::Statement& from) -> Result<void> {
        for (int i = 0; i < int(columns->size()); ++i)
            if (auto r = insert->bind_column(i + 1, from, i); !r)
                return r;
        if (auto r = insert->run(); !r)
            return r;
        return insert->reset();
    };
    std::size_t saved = 0;
    std::int64_t next = INT64_MIN;
    std::optional<std::int64_t> last;
    for (bool done = false; !done;) {
        // Scan from `next` until the end or a page that does not read.
        (void)scan->reset();
        if (auto r = scan->bind(1, next); !r)
            return std::unexpected(r.error());
        for (;;) {
            auto row = scan->step();
            if (!row)
                break;
            if (!*row) {
                done = true;
                break;
            }
            if (auto r = copy(*scan); !r)
                return std::unexpected(r.error());
            ++saved;
            next = scan->column_int64(0) + 1;
        }
        if (done)
            break;
        // Past it id by id, to the first id whose way reads again.
        if (!last)
            last = last_id(damaged, std::max<std::int64_t>(next, 0));
        if (next == INT64_MIN)
            next = 1;
        for (;; ++next) {
            if (next > *last) {
                done = true;
                break;
            }
            (void)lookup->reset();
            if (auto r = lookup->bind(1, next); !r)
                return std::unexpected(r.error());
            auto row = lookup->step();
            if (!row)
                continue;
            if (*row) {
                if (auto r = copy(*lookup); !r)
                    return std::unexpected(r.error());
                ++saved;
            }
            ++next;
            break;
        }
    }
    // Ids are never given twice, also those of rows lost with the page: a
    // mark of an old id must not reach a new message.
    if (last)
        for (const char* sql : {"UPDATE sqlite_sequence SET seq = MAX(seq, ?1) WHERE name = 'messages'",
                                "INSERT INTO sqlite_sequence (name, seq) SELECT 'messages', ?1 WHERE NOT EXISTS "
                                "(SELECT 1 FROM sqlite_sequence WHERE name = 'messages')"}) {
            auto st = into->prepare(sql);
            if (!st)
                return std::unexpected(st.error());
            if (auto r = st->bind(1, *last); !r)
                return std::unexpected(r.error());
            if (auto r = st->run(); !r)
                return std::unexpected(r.error());
        }
    if (auto r = tx->commit(); !r)
        return std::unexpected(r.error());
    return std::optional<std::size_t>{saved};
}

}  // namespace common::msg::spool_schema
