/*
 * Opens, reads and writes the agents table of the registry, refusing at each entry point a
 * registry file that is a symbolic link. Writes and most lookups go through prepare_on_registry,
 * which borrows this process's shared connection, opened through open_mended so that an unreadable
 * file is set aside and made anew. check_readable and read_rows instead open the file read-only
 * and only quick-check it. Rows with odd column types are skipped or read with empty fields, and a
 * row's pid and start time feed listener_gone, which register_again_if_lost uses to decide whether
 * an id may be taken over.
 */
#include "common/msg/registry.hpp"

#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/time.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/shared_connection.hpp"

namespace common::msg::registry {

namespace {

// A planted link would send every address lookup and registration elsewhere.
std::error_code refuse_link(const std::filesystem::path& kivery_dir) {
    return common::core::kivery::refuse_linked_database(kivery_dir / REGISTRY_FILE);
}

sqlite::Error linked_error(std::error_code linked) {
    return sqlite::Error{sqlite::Error::Kind::Filesystem, linked.value(), "refusing the registry: a symbolic link"};
}

// The connection once the file reads through whole: a truncated registry may
// open and fail only at the row a lookup reaches. It is a few pages, so the
// check costs little beside opening.
sqlite::Result<sqlite::Connection> read_through(sqlite::Result<sqlite::Connection> db) {
    // An open failure passes through unchanged; quick_check turns a file that opens but is damaged
    // into an error here, at open time.
    if (!db)
        return db;
    if (auto r = sqlite::quick_check(*db); !r)
        return std::unexpected(r.error());
    return db;
}

sqlite::Result<sqlite::Connection> open_as_is(const std::filesystem::path& file) {
    // Unlike open_unchanged, this opens with SCHEMA, so the agents table exists for the statements
    // prepared later.
    return read_through(sqlite::open_store(file, SCHEMA));
}

// The file read as it is, writing nothing: no journal switched, no schema
// written into an empty file.
sqlite::Result<sqlite::Connection> open_unchanged(const std::filesystem::path& kivery_dir) {
    if (auto linked = refuse_link(kivery_dir))
        return std::unexpected(linked_error(linked));
    return read_through(sqlite::Connection::open_read_only(kivery_dir / REGISTRY_FILE));
}

// It holds only what listeners register again: a registry that holds no
// database is moved aside and made anew rather than refusing every listener.
sqlite::Result<sqlite::Connection> open_mended(const std::filesystem::path& file) {
    // open_or_replace runs open_as_is and, as registry.hpp says, moves an unreadable file aside
    // and makes a fresh registry.
    return set_aside::open_or_replace(file, "the registry", [&] { return open_as_is(file); });
}

}  // namespace

sqlite::Result<sqlite::Connection> open_registry(const std::filesystem::path& kivery_dir) {
    // The link check comes first, so a linked file is never moved aside or recreated through the
    // link.
    if (auto linked = refuse_link(kivery_dir))
        return std::unexpected(linked_error(linked));
    return open_mended(kivery_dir / REGISTRY_FILE);
}

sqlite::Result<void> check_readable(const std::filesystem::path& kivery_dir) {
    // The connection closes on return; only whether it opened and passed the check matters.
    auto db = open_unchanged(kivery_dir);
    if (!db)
        return std::unexpected(db.error());
    return {};
}

namespace {

// This process's registry connection (shared_connection) with one statement
// prepared on it.
struct Prepared {
    shared_connection::Lease lease;
    sqlite::Statement st;  // declared after the lease: finalized before it goes back
};

sqlite::Result<Prepared> prepare_on_registry(const std::filesystem::path& kivery_dir, std::string_view sql) {
    if (auto linked = refuse_link(kivery_dir))
        return std::unexpected(linked_error(linked));
    const auto file = kivery_dir / REGISTRY_FILE;
    auto lease = shared_connection::borrow(file, [&] { return open_mended(file); });
    if (!lease)
        return std::unexpected(lease.error());
    auto st = lease->db().prepare(sql);
    // On a prepare failure the lease is dropped rather than being handed back along with the
    // error.
    if (!st) {
        lease->drop();
        return std::unexpected(st.error());
    }
    return Prepared{std::move(*lease), std::move(*st)};
}

}  // namespace

sqlite::Result<void> register_agent(std::string_view id, const platform::socket::SocketAddr& address,
                                    const std::filesystem::path& kivery_dir) {
    // The timestamp is taken before the statement is prepared; listener_gone later judges the
    // stored pid against it.
    std::string started = common::core::time::format_timestamp();
    auto p = prepare_on_registry(kivery_dir,
                                 "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!p)
        return std::unexpected(p.error());
    // The pid passes through uint32_t first, so it is stored as a non-negative value that read_pid
    // accepts back.
    auto pid = static_cast<std::int64_t>(static_cast<std::uint32_t>(::getpid()));
    if (auto r = p->st.bind_all(id, std::string_view(address.to_string()), pid, std::string_view(started)); !r)
        return r;
    return p->st.run();
}

namespace {

// Column 0 of the first row of a one-parameter query, or nothing.
template <typename T, typename Read>
std::optional<T> lookup_one(std::string_view sql, std::string_view id, const std::filesystem::path& kivery_dir,
                            Read read) {
    // Every failure (registry, prepare, bind, step) and a missing row all collapse to nullopt;
    // only the first row is read.
    auto p = prepare_on_registry(kivery_dir, sql);
    if (!p || !p->st.bind(1, id))
        return std::nullopt;
    auto row = p->st.step();
    if (!row || !*row)
        return std::nullopt;
    return read(p->st);
}

std::optional<std::string> read_text(const sqlite::Statement& st, int col) {
    if (!st.column_is_text(col))
        return std::nullopt;
    return st.column_text(col);
}

std::optional<std::uint32_t> read_pid(const sqlite::Statement& st, int col) {
    if (!st.column_is_integer(col))
        return std::nullopt;
    auto v = st.column_int64(col);
    // A value outside 0 to UINT32_MAX is no pid here, so the row simply carries none.
    if (v < 0 || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// id, address, pid, started; nothing unless id and address are texts.
std::optional<Row> read_row(const sqlite::Statement& st) {
    auto id = read_text(st, 0);
    auto address = read_text(st, 1);
    if (!id || !address)
        return std::nullopt;
    // Only id and address are required: a non-text started becomes "", and a bad pid an empty
    // optional, which listener_gone then refuses to call dead.
    return Row{std::move(*id), {std::move(*address), read_pid(st, 2)}, read_text(st, 3).value_or("")};
}

constexpr const char* ROWS_IN_ORDER = "SELECT id, address, pid, started FROM agents ORDER BY id";

sqlite::Result<std::vector<Row>> collect_rows(sqlite::Statement& st) {
    std::vector<Row> rows;
    for (;;) {
        // A step error fails the whole listing; rows that read_row refuses are skipped rather than
        // reported.
        auto more = st.step();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return rows;
        if (auto row = read_row(st))
            rows.push_back(std::move(*row));
    }
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& kivery_dir) {
    return lookup_one<std::string>("SELECT address FROM agents WHERE id = ?1", id, kivery_dir,
                                   [](const sqlite::Statement& st) { return read_text(st, 0); });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& kivery_dir) {
    return lookup_one<std::uint32_t>("SELECT pid FROM agents WHERE id = ?1", id, kivery_dir,
                                     [](const sqlite::Statement& st) { return read_pid(st, 0); });
}

sqlite::Result<std::vector<Row>> list_rows(const std::filesystem::path& kivery_dir) {
    auto p = prepare_on_registry(kivery_dir, ROWS_IN_ORDER);
    if (!p)
        return std::unexpected(p.error());
    return collect_rows(p->st);
}

sqlite::Result<std::vector<Row>> read_rows(const std::filesystem::path& kivery_dir) {
    auto db = open_unchanged(kivery_dir);
    if (!db)
        return std::unexpected(db.error());
    // An empty file (or one made before its table) has no rows yet.
    auto has_table = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
    if (!has_table)
        return std::unexpected(has_table.error());
    auto found = has_table->step();
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::vector<Row>{};
    // The table is known to exist by now, which a read-only connection could not have created.
    auto st = db->prepare(ROWS_IN_ORDER);
    if (!st)
        return std::unexpected(st.error());
    return collect_rows(*st);
}

std::optional<Row> lookup_row(std::string_view id, const std::filesystem::path& kivery_dir) {
    return lookup_one<Row>("SELECT id, address, pid, started FROM agents WHERE id = ?1", id, kivery_dir, read_row);
}

bool listener_gone(const Row& row) {
    namespace recorded = common::core::recorded_process;
    // No pid means no judgement: such a row counts as still alive.
    if (!row.entry.pid)
        return false;
    // The pid is judged against the span the started text covers, so a pid reused by a process
    // started after the row was written also counts as gone.
    return recorded::is_gone(
        recorded::written_within(*row.entry.pid, common::core::time::timestamp_span(row.started)));
}

sqlite::Result<bool> register_again_if_lost(std::string_view id, const platform::socket::SocketAddr& address,
                                            const std::filesystem::path& kivery_dir) {
    const auto own = static_cast<std::uint32_t>(::getpid());
    // With own pid 100 at address A: a row (100, A) needs nothing; a row (200, B) whose process
    // still listens is left alone; no row, a row (100, B), or a row (200, B) whose process is gone
    // is replaced through register_agent's INSERT OR REPLACE.
    if (auto row = lookup_row(id, kivery_dir)) {
        if (row->entry.pid == own && row->entry.address == address.to_string())
            return false;
        if (row->entry.pid != own && !listener_gone(*row))
            return false;
    }
    if (auto r = register_agent(id, address, kivery_dir); !r)
        return std::unexpected(r.error());
    return true;
}

sqlite::Result<bool> unregister_agent(std::string_view id, const std::filesystem::path& kivery_dir,
                                      const OnlyWhile& only) {
    // With neither guard the plain delete runs; with either, each guard's parameter left NULL
    // switches its test off.
    const bool guarded = only.pid || only.address;
    auto p = prepare_on_registry(kivery_dir, guarded ? "DELETE FROM agents WHERE id = ?1 AND (?2 IS NULL OR pid = ?2) "
                                                       "AND (?3 IS NULL OR address = ?3)"
                                                     : "DELETE FROM agents WHERE id = ?1");
    if (!p)
        return std::unexpected(p.error());
    if (auto r = p->st.bind(1, id); !r)
        return std::unexpected(r.error());
    // An unset guard stays unbound, and SQLite reads an unbound parameter as NULL, so its IS NULL
    // test passes.
    if (only.pid)
        if (auto r = p->st.bind(2, static_cast<std::int64_t>(*only.pid)); !r)
            return std::unexpected(r.error());
    if (only.address)
        if (auto r = p->st.bind(3, std::string_view(only.address->to_string())); !r)
            return std::unexpected(r.error());
    if (auto r = p->st.run(); !r)
        return std::unexpected(r.error());
    // False means no row matched: the id had none, or its row now names another pid or address;
    // both are successes.
    return p->lease.db().changes() > 0;
}

}  // namespace common::msg::registry
