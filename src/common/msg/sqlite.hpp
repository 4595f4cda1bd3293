#pragma once
// A thin RAII layer over the sqlite3 C API, shared by every SQLite user:
// a connection, prepared statements with numbered parameters, and
// transactions that roll back unless committed. Values are always bound,
// never formatted into SQL text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace common::msg::sqlite {

struct Error {
    enum class Kind { Sqlite, Filesystem };
    Kind kind = Kind::Sqlite;
    int code = 0;  // SQLite result code, or errno for a file-system failure
    std::string message;

    std::string what() const;
};

template <typename T>
using Result = std::expected<T, Error>;

Error filesystem_error(const std::error_code& ec, std::string_view what);

// Another connection held the lock past the busy timeout: worth trying later.
bool is_busy(const Error& e);

class Statement;
class Connection;

// The bytes a WAL that starts over is cut back to (PRAGMA journal_size_limit).
inline constexpr std::int64_t JOURNAL_SIZE_LIMIT = 4 << 20;

// Opens a shared store: WAL, the given busy timeout, then its schema statement.
Result<Connection> open_store(const std::filesystem::path& path, const char* schema, int busy_timeout_ms = 5000);

// PRAGMA quick_check(1): SQLITE_CORRUPT with SQLite's first finding unless
// every page reads as a whole b-tree.
Result<void> quick_check(Connection& db);

class Connection {
public:
    // Opens read-write, creating the file (owner-only permissions) when
    // missing; a file that could be opened only for reading is an error.
    static Result<Connection> open(const std::filesystem::path& path);
    // Opens an existing file for reading, creating and changing nothing
    // beside it: a WAL file with its -wal reads through its -shm without
    // writing it (an error when the -shm is missing), one whose -wal is gone
    // reads as the file alone, any other under a shared lock.
    static Result<Connection> open_read_only(const std::filesystem::path& path);

    Connection() = default;
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs SQL text without parameters (schema, pragmas, BEGIN/COMMIT).
    Result<void> exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);

    // journal_mode WAL and the busy timeout, in that order, then the WAL's
    // size limit (JOURNAL_SIZE_LIMIT) and synchronous NORMAL, with no
    // checkpoint when the connection closes; a commit that leaves 1000
    // frames in the WAL checkpoints it and, when nothing is in the way,
    // empties it.
    Result<void> use_wal(int busy_timeout_ms);

    // Closing leaves the -wal and -shm as they are, for a file about to be
    // moved aside with them.
    void keep_journal_on_close();

    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Error last_error(int code) const;
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...).
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind_null(int index);
    // The value of `from`'s column `col` as it is stored (any type, NULL too).
    Result<void> bind_column(int index, const Statement& from, int col);

    template <typename... Args>
    Result<void> bind_all(const Args&... args) {
        int i = 0;
        Result<void> r;
        ((r = r ? bind(++i, args) : r), ...);
        return r;
    }

    // true: a row is ready to read; false: the statement is done.
    Result<bool> step();
    // Steps to completion, ignoring rows (INSERT, UPDATE, DELETE).
    Result<void> run();
    // Steps through every row, calling `row()` (a Result<void>) at each; the
    // first error of a step or of `row` ends it and is returned.
    template <typename Row>
    Result<void> each_row(Row&& row) {
        for (;;) {
            auto more = step();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return {};
            if (Result<void> r = row(); !r)
                return r;
        }
    }
    Result<void> reset();

    bool column_is_integer(int col) const;
    bool column_is_text(int col) const;
    std::int64_t column_int64(int col) const;
    std::string column_text(int col) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Error error(int code) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> begin_immediate(Connection& db);

    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace common::msg::sqlite
