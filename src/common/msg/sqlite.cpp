#include "common/msg/sqlite.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/core/files.hpp"

namespace common::msg::sqlite {

std::string Error::what() const {
    if (kind == Kind::Filesystem)
        return message;
    return message + " (code " + std::to_string(code) + ")";
}

bool is_busy(const Error& e) {
    return e.kind == Error::Kind::Sqlite && (e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED);
}

Error filesystem_error(const std::error_code& ec, std::string_view what) {
    return Error{Error::Kind::Filesystem, ec.value(), std::string(what) + ": " + ec.message()};
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_CANTOPEN) {
        // Create a missing file owner-only; SQLite gives its -wal and -shm files the same mode.
        sqlite3_close_v2(db);
        db = nullptr;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
        rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    if (rc != SQLITE_OK) {
        Error e{Error::Kind::Sqlite, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    // A file we may not write opens read-only without a word; every later
    // write would fail, so say so now.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close_v2(db);
        return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)});
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

namespace {

// A path as a URI's path: the characters a URI gives a meaning of its own escaped.
std::string uri_of(const std::filesystem::path& path, std::string_view query) {
    std::string uri = "file:";
    for (char c : path.string()) {
        if (c == '%' || c == '?' || c == '#')
            {
            static constexpr char hex[] = "0123456789abcdef";
            uri += '%';
            uri += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            uri += hex[static_cast<unsigned char>(c) & 0xf];
        }
        else
            uri += c;
    }
    return uri + "?" + std::string(query);
}

// A commit that leaves this many frames in the WAL checkpoints it, as
// SQLite's automatic checkpoint does.
constexpr int CHECKPOINT_FRAMES = 1000;

// SQLite's automatic checkpoint copies the WAL into the main file, and the
// WAL starts over only at the next write of a process that saw it copied.
// The first process to open a file no other has open reads the WAL afresh
// and takes none of it as copied: in short-lived processes of one write
// each, as zor's are, it never started over and grew without end, read
// whole by every such opening (and by wal_file). This checkpoint starts it
// over, emptied, once every frame is in the main file. It waits for no one
// (`busy_timeout_ms` goes back after it): one that meets a reader or a
// writer copies what it can, as SQLite's own does, and the next commit past
// the bound tries again.
int start_over_when_long(void* busy_timeout_ms, sqlite3* db, const char* name, int frames) {
    if (frames < CHECKPOINT_FRAMES)
        return SQLITE_OK;
    sqlite3_busy_handler(db, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, int(reinterpret_cast<std::intptr_t>(busy_timeout_ms)));
    return SQLITE_OK;
}

}  // namespace

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
    auto present = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    std::string wal = path.string() + "-wal", shm = path.string() + "-shm";
    std::string query = "mode=ro";
    if (present(wal)) {
        // A read-only connection would create a missing -shm and write its
        // read marks into one it may write: it maps the file read-only instead.
        if (!present(shm))
            return std::unexpected(Error{Error::Kind::Filesystem, ENOENT,
                                         path.string() + " can't be read without writing: its -shm is missing"});
        query += "&readonly_shm=1";
    } else {
        // A WAL file (header bytes 18 and 19 are 2) whose -wal is gone holds
        // all it has; opening it the usual way would create the -wal.
        if (auto fd = common::core::files::open_regular_file(path)) {
            unsigned char head[20] = {};
            if (::pread(*fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[18] == 2)
                query = "immutable=1";
            ::close(*fd);
        }
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri_of(path, query).c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        Error e{Error::Kind::Sqlite, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

Result<void> quick_check(Connection& db) {
    auto st = db.prepare("PRAGMA quick_check(1)");
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row || st->column_text(0) != "ok")
        return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_CORRUPT,
                                     "database disk image is malformed: " + (*row ? st->column_text(0) : "")});
    return {};
}

Result<Connection> open_store(const std::filesystem::path& path, const char* schema, int busy_timeout_ms) {
    auto db = Connection::open(path);
    if (!db)
        return db;
    if (auto r = db->use_wal(busy_timeout_ms); !r)
        return std::unexpected(r.error());
    if (auto r = db->exec(schema); !r)
        return std::unexpected(r.error());
    return db;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Error Connection::last_error(int code) const { return Error{Error::Kind::Sqlite, code, sqlite3_errmsg(db_)}; }

Result<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        Error e{Error::Kind::Sqlite, rc, msg ? msg : sqlite3_errstr(rc)};
        sqlite3_free(msg);
        return std::unexpected(e);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return Statement(db_, stmt);
}

Result<void> Connection::use_wal(int busy_timeout_ms) {
    // The handler goes on first as well, so switching a fresh file to WAL waits
    // for a concurrent opener instead of failing at once.
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // Two processes switching a new file to WAL at once: the loser gets
    // SQLITE_BUSY without the busy handler being asked, so wait here instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        auto r = exec("PRAGMA journal_mode = WAL");
        if (r)
            break;
        if (r.error().code != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (auto r = exec("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms)); !r)
        return r;
    // A closing process leaves the WAL for the automatic checkpoint (below):
    // a checkpoint at every close would sync the file twice for each
    // short-lived process.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(db_, start_over_when_long, reinterpret_cast<void*>(std::intptr_t(busy_timeout_ms)));
    // A WAL that a writer starts over (after a checkpoint whose start-over
    // met a reader) is cut to this at its first commit: about what it holds
    // at a checkpoint, so it is not cut and grown again each time, while one
    // held past them shrinks back; SQLite would keep the largest size it
    // ever reached.
    if (auto r = exec("PRAGMA journal_size_limit = " + std::to_string(JOURNAL_SIZE_LIMIT)); !r)
        return r;
    // In WAL mode this syncs at checkpoints rather than at every commit: a
    // crash of the process loses nothing, a power cut at most the last commits.
    return exec("PRAGMA synchronous = NORMAL");
}

void Connection::keep_journal_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error(int code) const { return Error{Error::Kind::Sqlite, code, sqlite3_errmsg(db_)}; }

Result<void> Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

Result<void> Statement::bind_column(int index, const Statement& from, int col) {
    int rc = sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, col));
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error(rc));
}

Result<void> Statement::run() {
    return each_row([] { return Result<void>{}; });
}

Result<void> Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK)
        return std::unexpected(error(rc));
    return {};
}

bool Statement::column_is_integer(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
bool Statement::column_is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Result<Transaction> Transaction::begin_immediate(Connection& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r)
        return std::unexpected(r.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_)
        (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!db_)
        return std::unexpected(Error{Error::Kind::Sqlite, SQLITE_MISUSE, "transaction already ended"});
    auto r = db_->exec("COMMIT");
    if (r)
        db_ = nullptr;
    return r;
}

}  // namespace common::msg::sqlite
