#pragma once
// The per-agent message spool `<root>/<id>/spool.db`: messages that wait for
// an agent, enqueued by senders and alarms and handed out by drains. The
// operations of one process share one connection per spool file
// (shared_connection); no transaction outlives an operation, and each writes
// only once it has the write lock on the file the path still names (see
// spool_access), so none writes into a file a heal set aside.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/msg/protocol.hpp"
#include "common/msg/sqlite.hpp"

namespace common::msg::spool {

using sqlite::Result;
namespace fs = std::filesystem;
using protocol::Origin;

inline constexpr const char* SPOOL_FILE = "spool.db";
inline constexpr const char* HAS_MESSAGES_FILE = ".has-messages";
inline constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    Origin origin = Origin::Agent;  // column `origin`: 1 for zor's own text
    std::uint32_t hops = 0;         // column `hops`: see protocol::Frame::hops
    bool operator==(const SpoolRow&) const = default;
};

// A drained row as stored, without the drained text's header.
struct DrainedMessage {
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const DrainedMessage&) const = default;
};

// The schema version a spool file carries in `PRAGMA user_version`. Files of
// version 0 were made by earlier builds, some before `delivered` and `deferred`
// existed; version 2 adds `origin`, version 3 two partial indexes (waiting
// rows, rows with a lifetime), version 4 the claim of a row being handed out
// (`claimed_by`, the pid, and `claimed_at`, Unix seconds) with its index,
// version 5 a reply's hop count (`hops`, 0 by default).
// Opening an older file brings it to this version once; its rows read as
// agents' text, claimed by no one, 0 hops. An older build ignores `hops`.
inline constexpr int SCHEMA_VERSION = 5;

// <root>/<id>/spool.db
fs::path spool_file(std::string_view id, const fs::path& root);

// Creates <root>/<id> when missing and opens a connection of its own to its spool (WAL, busy timeout
// 5000 ms), creating or migrating its schema when it is older than
// SCHEMA_VERSION. The id must be a valid agent id.
// A spool file that SQLite finds damaged (truncated, overwritten, a page
// overwritten, a WAL frame overwritten) is healed (heal_spool), so the
// agent's later messages are not refused. A file SQLite can't write, whose
// table lacks what this build reads and writes, or that holds a table or
// column this build does not know (a newer build's, left untouched), is an
// error. What the caller writes through the connection later is its own
// affair: a heal does not wait for it.
Result<sqlite::Connection> open_spool(std::string_view id, const fs::path& root);

// The spool of `id` looked at without a write (read-only, see
// sqlite::Connection::open_read_only): an error when it is of a newer build,
// SQLite finds it damaged (SQLITE_CORRUPT, SQLITE_NOTADB) or its WAL holds
// commits SQLite would drop (wal_file::check). A missing file is an error
// too; the caller looks first.
Result<void> check_spool(std::string_view id, const fs::path& root);

// Heals the spool of `id` when it is damaged (see set_aside::heal): every row
// that still reads, through the table, off its leaf pages or from the whole
// commits past a damaged WAL frame, goes into a fresh spool as it was, and
// the damaged file is kept with its WAL as "spool.db.unreadable-<stamp>".
// No one writes into the spool meanwhile. False when it was whole. Every
// operation heals so by itself when it meets a damaged spool, and then runs
// once more.
Result<bool> heal_spool(std::string_view id, const fs::path& root);

// Opens the spool as every operation does and takes its write lock once,
// writing nothing: the error of a spool that can't be used (a planted link,
// a file or directory SQLite can't open or write, a table of another shape),
// for a caller that must not wait until its first message to find out.
Result<void> check_usable(std::string_view id, const fs::path& root);

// Enqueue; touches the agent's .has-messages marker after the insert.
Result<void> spool_message(std::string_view id, std::string_view from_id, std::string_view body,
                           const fs::path& root, Origin origin = Origin::Agent, std::uint32_t hops = 0);
Result<void> spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                                    const fs::path& root);

// Pending rows: every one, or only those not deferred.
Result<std::int64_t> pending_count(std::string_view id, const fs::path& root);
Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& root);

Result<void> purge_expired(sqlite::Connection& db);

// Which pending rows a drain takes, oldest first.
struct Pending {
    bool deferred = true;   // deferred rows too
    std::size_t limit = 0;  // at most this many; 0 takes them all
    // Stop reading once the senders and bodies read reach this many bytes
    // (the row that crosses it included); 0 reads on. For a caller that can
    // show only so much, so a long backlog is not read whole.
    std::size_t max_bytes = 0;
};

// The drain, for a caller that hands the rows on itself: `deliver` gets the
// pending rows and returns how many of them, from the first, it handed out;
// only those are marked delivered. The rows are claimed for this process in
// one short transaction, handed out with no transaction open (a reader slow
// to take them holds up no sender), then marked, the rest freed, in another:
// a row is marked only once it was handed out, and two drains never hand out
// one row. Rows claimed by a process that is gone are taken again, so a
// drain killed while handing out loses nothing. `deliver` is not called when
// nothing is pending. Returns the number marked.
using Deliver = std::function<std::size_t(const std::vector<SpoolRow>& rows)>;
Result<std::size_t> drain_through(std::string_view id, const fs::path& root, const Deliver& deliver,
                                  Pending which = {});

// drain_through over the spools of `ids` at once, for a caller that hands
// their rows out together: `deliver` gets the pending rows of each spool, in
// the order of `ids` (none for a spool that could not be read), and returns
// how many of each, from the first, it handed out. Each spool is claimed and
// settled as drain_through does; one that can't be read or settled has its
// error in its place, and the others are handed out all the same. `deliver`
// is not called when no spool has a pending row. Returns, per spool, the
// number marked.
using DeliverEach = std::function<std::vector<std::size_t>(const std::vector<std::vector<SpoolRow>>& rows)>;
std::vector<Result<std::size_t>> drain_through_each(const std::vector<std::string>& ids, const fs::path& root,
                                                    const DeliverEach& deliver, Pending which = {});

// The drains of whole lists: pending rows oldest first (but those a live
// drain_through has claimed), each marked delivered in the transaction that
// reads it. A drained text is the body alone for an empty sender, else
// "__REPLY_TO__:<sender>", a line feed and the body.
// drain_all and drain_one take deferred rows too (the hooks' road).
Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root);
Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root);
Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root);
Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view id, const fs::path& root);

// The rows of zor's own text from `from_id` whose body is exactly `body`,
// pending or delivered (a spool never drops them): how often that text
// already reached the spool.
Result<std::int64_t> count_own_rows(std::string_view id, const fs::path& root, std::string_view from_id,
                                    std::string_view body);

// Pending rows, deferred and claimed ones included, without marking them.
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& root);

// Marks the given rows delivered, all or none.
Result<void> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids, const fs::path& root);

}  // namespace common::msg::spool
