#include "common/msg/spool_schema.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <sqlite3.h>

#include "common/msg/leaf_rows.hpp"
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
    auto read = st->each_row([&]() -> Result<void> {
        const std::string table = st->column_text(0), column = st->column_text(1);
        if (!known(table, column))
            return std::unexpected(sqlite::Error{
                sqlite::Error::Kind::Sqlite, SQLITE_ERROR,
                "a spool of a newer build (" + table + "." + column + " is unknown to this build); left as it is"});
        if (table == "messages")
            have.push_back(column);
        return {};
    });
    if (!read)
        return std::unexpected(read.error());
    std::vector<std::string> ordered;
    for (const auto& [table, column] : KNOWN_COLUMNS)
        if (table == "messages" && std::ranges::find(have, column) != have.end())
            ordered.emplace_back(column);
    return ordered;
}

// Brings the file to SCHEMA_VERSION under the caller's write lock, so of two
// processes opening an old file one migrates it and the other finds it done.
// A newer file is left as it is.
Result<void> migrate(sqlite::Connection& db) {
    auto version = scalar(db, "PRAGMA user_version");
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
    return db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
}

namespace {

// The columns of `messages` in the order a row stores them: columns are only
// ever added at the end, in this build's order, which stands in when the
// file's schema does not read.
std::vector<std::string> stored_order(sqlite::Connection& damaged) {
    std::vector<std::string> order;
    auto st = damaged.prepare("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
    if (st && st->each_row([&]() -> Result<void> {
            order.push_back(st->column_text(0));
            return {};
        }) && !order.empty())
        return order;
    order.clear();
    for (const auto& [table, column] : KNOWN_COLUMNS)
        if (table == "messages")
            order.emplace_back(column);
    return order;
}

// Whether a record read off a leaf page is a row of `messages`: its id an
// alias of the rowid, its texts texts and its numbers numbers.
bool a_message(const leaf_rows::Row& row, const std::vector<std::string>& order) {
    using Type = leaf_rows::Value::Type;
    const std::size_t n = row.fields.size();
    if (n < 4 || n > order.size() || order[0] != "id" || row.fields[0].type != Type::Null)
        return false;
    for (std::size_t i = 1; i < n; ++i) {
        const Type t = row.fields[i].type;
        const std::string& name = order[i];
        const bool fits = name == "from_id" || name == "body" ? t == Type::Text
                          : name == "claimed_by" || name == "claimed_at" ? t == Type::Integer || t == Type::Null
                                                                         : t == Type::Integer;
        if (!fits)
            return false;
    }
    return true;
}

// "a, b, c": the first `n` of `names`.
std::string listed(const std::vector<std::string>& names, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? ", " : "") + names[i];
    return out;
}

// An insert of the first `n` columns of `names`, their values ?1 to ?n.
Result<sqlite::Statement> insert_of(sqlite::Connection& into, const std::vector<std::string>& names, std::size_t n) {
    std::string slots;
    for (std::size_t i = 0; i < n; ++i)
        slots += (i ? ", ?" : "?") + std::to_string(i + 1);
    return into.prepare("INSERT INTO messages (" + listed(names, n) + ") VALUES (" + slots + ")");
}

}  // namespace

// Copies every row of `damaged` that still reads into `fresh` as it is
// (delivered or waiting, claimed or not, its id kept): through the table
// while it reads, then, past a page that does not, off every leaf page of
// the file, so a damaged root or inner page hides no row beneath it.
Result<std::optional<std::size_t>> salvage(sqlite::Connection& damaged, const fs::path& damaged_file,
                                           const fs::path& fresh) {
    auto columns = known_columns(damaged);
    if (!columns && !set_aside::holds_no_database(columns.error()))
        return std::unexpected(columns.error());
    auto into = sqlite::Connection::open(fresh);
    if (!into)
        return std::unexpected(into.error());
    auto tx = sqlite::Transaction::begin_immediate(*into);
    if (!tx)
        return std::unexpected(tx.error());
    auto done = [&](std::optional<std::size_t> saved) -> Result<std::optional<std::size_t>> {
        if (auto r = tx->commit(); !r)
            return std::unexpected(r.error());
        return saved;
    };
    if (auto r = migrate(*into); !r)
        return std::unexpected(r.error());
    if (columns && (columns->empty() || columns->front() != "id"))
        return done(0);
    std::unordered_set<std::int64_t> saved;
    std::int64_t last = 0;
    std::optional<sqlite::Error> failed;  // of a write into the fresh spool: the heal fails
    // Runs `insert` with the row `id` bound (`bound`, how the binding went)
    // and resets it: the row is saved, or the heal fails.
    auto put = [&](sqlite::Statement& insert, std::int64_t id, Result<void> bound) -> Result<void> {
        if (bound)
            bound = insert.run();
        if (auto reset = insert.reset(); bound && !reset)
            bound = reset;
        if (!bound) {
            failed = bound.error();
            return bound;
        }
        saved.insert(id);
        last = std::max(last, id);
        return bound;
    };
    bool through_table = false;
    if (columns) {
        const std::size_t n = columns->size();
        auto insert = insert_of(*into, *columns, n);
        if (!insert)
            return std::unexpected(insert.error());
        auto scan = damaged.prepare("SELECT " + listed(*columns, n) + " FROM messages ORDER BY id");
        through_table = scan && scan->each_row([&] {
            Result<void> r;
            for (std::size_t i = 0; r && i < n; ++i)
                r = insert->bind_column(int(i + 1), *scan, int(i));
            return put(*insert, scan->column_int64(0), r);
        });
        if (failed)
            return std::unexpected(*failed);
    }
    if (!through_table) {
        const auto order = stored_order(damaged);
        std::map<std::size_t, sqlite::Statement> inserts;  // by the number of fields
        auto read = leaf_rows::each_row(damaged_file, [&](leaf_rows::Row&& row) {
            if (failed || saved.contains(row.rowid) || !a_message(row, order))
                return;
            const std::size_t n = row.fields.size();
            auto insert = inserts.find(n);
            if (insert == inserts.end()) {
                auto st = insert_of(*into, order, n);
                if (!st) {
                    failed = st.error();
                    return;
                }
                insert = inserts.emplace(n, std::move(*st)).first;
            }
            sqlite::Statement& st = insert->second;
            Result<void> r = st.bind(1, row.rowid);
            for (std::size_t i = 1; r && i < n; ++i) {
                const auto& v = row.fields[i];
                r = v.type == leaf_rows::Value::Type::Null      ? st.bind_null(int(i + 1))
                    : v.type == leaf_rows::Value::Type::Integer ? st.bind(int(i + 1), v.integer)
                                                                : st.bind(int(i + 1), std::string_view(v.bytes));
            }
            (void)put(st, row.rowid, r);
        });
        if (failed)
            return std::unexpected(*failed);
        if (!read && !columns)
            return done(std::nullopt);  // nothing of it reads: a fresh spool
    }
    // Ids are never given twice, also those of rows lost with a page: a mark
    // of an old id must not reach a new message. When the id counter does
    // not read either, ids go on a stretch beyond the last one saved.
    auto seq = scalar(damaged, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    last = seq ? std::max(last, *seq) : through_table ? last : last + 100000;
    for (const char* sql : {"UPDATE sqlite_sequence SET seq = MAX(seq, ?1) WHERE name = 'messages'",
                            "INSERT INTO sqlite_sequence (name, seq) SELECT 'messages', ?1 WHERE NOT EXISTS "
                            "(SELECT 1 FROM sqlite_sequence WHERE name = 'messages')"}) {
        auto st = into->prepare(sql);
        if (!st)
            return std::unexpected(st.error());
        if (auto r = st->bind(1, last); !r)
            return std::unexpected(r.error());
        if (auto r = st->run(); !r)
            return std::unexpected(r.error());
    }
    return done(saved.size());
}

}  // namespace common::msg::spool_schema
