#include "common/msg/spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool_access.hpp"
#include "common/msg/spool_schema.hpp"
#include "common/msg/set_aside.hpp"

namespace common::msg::spool {

using spool_access::MARK_ROW;
using spool_access::now_secs;
using spool_access::on_spool;
using spool_access::Spool;
using spool_schema::scalar;

namespace {

void touch_marker(std::string_view id) {
    auto path = common::core::kivery::perch_dir(id) / HAS_MESSAGES_FILE;
    (void)common::core::files::write_private_file(path, "", common::core::files::WriteMode::Truncate);
}

Result<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& root,
                     const char* sql, Origin origin, std::uint32_t hops) {
    auto r = on_spool<void>(id, root, [&](Spool& s) -> Result<void> {
        auto now = now_secs();
        if (!now)
            return std::unexpected(now.error());
        auto st = s.db().prepare(sql);
        if (!st)
            return std::unexpected(st.error());
        if (auto r = st->bind_all(from_id, body, *now, std::int64_t{0}, std::int64_t{origin == Origin::Zor},
                                  std::int64_t{hops});
            !r)
            return r;
        // The one commit a sender waits for reaches the disk before it is told
        // QUEUED; the drains' marks need not (a lost mark repeats, never loses).
        // The setting can't change inside a transaction.
        if (auto r = s.db().exec("PRAGMA synchronous = FULL"); !r)
            return r;
        auto ran = [&]() -> Result<void> {
            auto tx = s.begin();
            if (!tx)
                return std::unexpected(tx.error());
            if (auto r = st->run(); !r)
                return r;
            return tx->commit();
        }();
        if (auto r = s.db().exec("PRAGMA synchronous = NORMAL"); !r)
            return r;
        return ran;
    });
    if (r)
        touch_marker(id);
    return r;
}

Result<std::int64_t> count(std::string_view id, const fs::path& root, const char* sql) {
    return on_spool<std::int64_t>(id, root, [&](Spool& s) -> Result<std::int64_t> {
        auto now = now_secs();
        if (!now)
            return std::unexpected(now.error());
        return scalar(s.db(), sql, *now);
    });
}

// Runs `sql` once per item, with what `bind(statement, item)` binds.
template <typename Items, typename Bind>
Result<void> run_each(sqlite::Connection& db, const char* sql, const Items& items, Bind bind) {
    if (items.empty())
        return {};
    auto st = db.prepare(sql);
    if (!st)
        return std::unexpected(st.error());
    for (const auto& item : items) {
        if (auto r = bind(*st, item); !r)
            return r;
        if (auto r = st->run(); !r)
            return r;
        if (auto r = st->reset(); !r)
            return r;
    }
    return {};
}

// Runs `sql` once per id, with the id as ?1 and `args` after it.
template <typename... Args>
Result<void> per_row(sqlite::Connection& db, const char* sql, const std::vector<std::int64_t>& ids,
                     const Args&... args) {
    return run_each(db, sql, ids,
                    [&](sqlite::Statement& st, std::int64_t row_id) { return st.bind_all(row_id, args...); });
}

Result<void> mark_rows(sqlite::Connection& db, const std::vector<std::int64_t>& ids) {
    return per_row(db, MARK_ROW, ids);
}

// A claim names the process handing the row out and when it took it, which
// together tell that process from a later one given the same pid.
std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

// Frees the claims of processes that are gone (or whose pid another process
// holds now): what they took and did not hand out is waiting again. Our own
// claims are left from a drain of ours that could not settle; they are ours
// to take again.
Result<void> release_dead_claims(sqlite::Connection& db) {
    namespace recorded = common::core::recorded_process;
    std::vector<std::pair<std::int64_t, std::int64_t>> dead;
    {
        auto st = db.prepare("SELECT DISTINCT claimed_by, claimed_at FROM messages WHERE claimed_by IS NOT NULL");
        if (!st)
            return std::unexpected(st.error());
        auto read = st->each_row([&]() -> Result<void> {
            const std::int64_t pid = st->column_int64(0), at = st->column_int64(1);
            if (pid == own_pid())
                return {};
            // Only a claimer that is gone lets go: one alive but not ours to
            // signal (a poll that is pid 1 in its container) still holds its rows.
            if (recorded::is_gone(recorded::written_within(pid > 0 && pid <= INT32_MAX ? std::uint32_t(pid) : 0,
                                                           common::core::time::TimeSpan{at, at})))
                dead.emplace_back(pid, at);
            return {};
        });
        if (!read)
            return read;
    }
    return run_each(
        db,
        "UPDATE messages SET claimed_by = NULL, claimed_at = NULL WHERE claimed_by = ?1 AND IFNULL(claimed_at, 0) = ?2",
        dead, [](sqlite::Statement& st, const std::pair<std::int64_t, std::int64_t>& claim) {
            return st.bind_all(claim.first, claim.second);
        });
}

// The drains and the peek read through this one statement: ?1 takes
// deferred rows too, ?2 is the row limit (negative: none), ?3 the clock, so an
// expired row is never handed out between two purges; ?4 takes rows another
// process has claimed too (a peek), else only free ones and our own (?5).
constexpr const char* PENDING_ROWS =
    "SELECT id, from_id, body, created_at, origin, hops FROM messages WHERE delivered = 0 AND (?1 OR deferred = 0) "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?3) "
    "AND (?4 OR claimed_by IS NULL OR claimed_by = ?5) ORDER BY id ASC LIMIT ?2";

// Expired rows are purged at the first drain of a connection, then at most
// this often: a purge per message would cost a backlog's whole length.
constexpr auto PURGE_EVERY = std::chrono::seconds(60);

// What a reading transaction does with the rows it read.
enum class Take {
    Look,   // nothing: a peek, claimed rows included
    Mark,   // marks them delivered, for a caller that hands them out after
    Claim,  // claims them for this process, for a caller that hands them out
            // and then settles (no write lock is held while it does)
};

// Purges when due, frees dead claims, then reads the rows `which` names and
// does `take` with them, all in one short BEGIN IMMEDIATE transaction.
Result<std::vector<SpoolRow>> take_rows(std::string_view id, const fs::path& root, Pending which, Take take) {
    using Upkeep = std::optional<std::chrono::steady_clock::time_point>;
    return on_spool<std::vector<SpoolRow>>(
        id, root, [&](Spool& s) -> Result<std::vector<SpoolRow>> {
            sqlite::Connection& db = s.db();
            Upkeep& purged = s.last_upkeep();
            auto tx = s.begin();
            if (!tx)
                return std::unexpected(tx.error());
            auto now = std::chrono::steady_clock::now();
            if (!purged || now - *purged >= PURGE_EVERY) {
                if (auto r = purge_expired(db); !r)
                    return std::unexpected(r.error());
                purged = now;
            }
            if (take != Take::Look)
                if (auto r = release_dead_claims(db); !r)
                    return std::unexpected(r.error());
            auto clock = now_secs();
            if (!clock)
                return std::unexpected(clock.error());
            std::vector<SpoolRow> rows;
            {
                auto st = db.prepare(PENDING_ROWS);
                if (!st)
                    return std::unexpected(st.error());
                auto limit = which.limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(which.limit);
                if (auto r = st->bind_all(std::int64_t{which.deferred}, limit, *clock, std::int64_t{take == Take::Look},
                                          own_pid());
                    !r)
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
                                            st->column_int64(4) == 1 ? Origin::Zor : Origin::Agent,
                                            static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                                st->column_int64(5), 0, protocol::MAX_WIRE_HOPS))});
                    bytes += rows.back().from_id.size() + rows.back().body.size();
                }
            }
            std::vector<std::int64_t> ids;
            for (const auto& row : rows)
                ids.push_back(row.id);
            if (take == Take::Mark)
                if (auto r = mark_rows(db, ids); !r)
                    return std::unexpected(r.error());
            if (take == Take::Claim)
                if (auto r = per_row(db, "UPDATE messages SET claimed_by = ?2, claimed_at = ?3 WHERE id = ?1", ids,
                                     own_pid(), *clock);
                    !r)
                    return std::unexpected(r.error());
            if (auto r = tx->commit(); !r)
                return std::unexpected(r.error());
            return rows;
        });
}

// Marks the `marked` rows delivered and frees our claims of the `freed` ones,
// in one short transaction.
Result<void> mark_and_free(std::string_view id, const fs::path& root, const std::vector<std::int64_t>& marked,
                           const std::vector<std::int64_t>& freed) {
    return on_spool<void>(id, root, [&](Spool& s) -> Result<void> {
        auto tx = s.begin();
        if (!tx)
            return std::unexpected(tx.error());
        if (auto r = mark_rows(s.db(), marked); !r)
            return r;
        if (auto r = per_row(s.db(),
                             "UPDATE messages SET claimed_by = NULL, claimed_at = NULL WHERE id = ?1 AND "
                             "claimed_by = ?2",
                             freed, own_pid());
            !r)
            return r;
        return tx->commit();
    });
}

// After a claim: the first `handed_out` rows are delivered, the others free again.
Result<void> settle(std::string_view id, const fs::path& root, const std::vector<SpoolRow>& rows,
                    std::size_t handed_out) {
    std::vector<std::int64_t> marked, freed;
    for (std::size_t i = 0; i < rows.size(); ++i)
        (i < handed_out ? marked : freed).push_back(rows[i].id);
    return mark_and_free(id, root, marked, freed);
}

// A process hands out one claim at a time: a claim of our own pid that a
// drain meets is then always a leftover, never another thread's.
std::mutex g_drain_mutex;

// The frame payload's header form, without the frame's final line feed.
std::string drained_text(const SpoolRow& row) {
    std::string text = protocol::format_payload(row.from_id, row.body);
    text.pop_back();
    return text;
}

Result<std::vector<std::string>> drain_texts(std::string_view id, const fs::path& root, Pending which) {
    auto rows = take_rows(id, root, which, Take::Mark);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<std::string> texts;
    texts.reserve(rows->size());
    for (const auto& row : *rows)
        texts.push_back(drained_text(row));
    return texts;
}

}  // namespace

fs::path spool_file(std::string_view id, const fs::path& root) { return root / std::string(id) / SPOOL_FILE; }

Result<sqlite::Connection> open_spool(std::string_view id, const fs::path& root) {
    auto dir = spool_access::spool_dir(id, root);
    if (!dir)
        return std::unexpected(dir.error());
    return spool_access::healing<sqlite::Connection>(id, *dir, [&] { return spool_access::open_as_is(*dir / SPOOL_FILE); });
}

Result<void> check_spool(std::string_view id, const fs::path& root) {
    if (!common::core::id_validate::validate_id(id))
        return std::unexpected(spool_access::invalid_id(id));
    const fs::path file = spool_file(id, root);
    if (auto linked = common::core::kivery::refuse_linked_database(file))
        return std::unexpected(spool_access::linked(id, linked));
    auto db = sqlite::Connection::open_read_only(file);
    if (!db)
        return std::unexpected(db.error());
    if (auto r = spool_schema::known_columns(*db); !r)
        return std::unexpected(r.error());
    return set_aside::check_whole(*db, file);
}

Result<bool> heal_spool(std::string_view id, const fs::path& root) {
    auto dir = spool_access::spool_dir(id, root);
    if (!dir)
        return std::unexpected(dir.error());
    return spool_access::heal_in(id, *dir);
}

Result<void> check_usable(std::string_view id, const fs::path& root) {
    return on_spool<void>(id, root, [](Spool& s) -> Result<void> {
        auto tx = s.begin();
        if (!tx)
            return std::unexpected(tx.error());
        return {};  // rolled back: nothing was written
    });
}

Result<void> spool_message(std::string_view id, std::string_view from_id, std::string_view body,
                           const fs::path& root, Origin origin, std::uint32_t hops) {
    return enqueue(id, from_id, body, root,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin, hops) "
                   "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)",
                   origin, hops);
}

Result<void> spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                                    const fs::path& root) {
    return enqueue(id, from_id, body, root,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, origin, hops) "
                   "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
                   Origin::Agent, 0);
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
    auto marked = drain_through_each(
        {std::string(id)}, root,
        [&](const std::vector<std::vector<SpoolRow>>& rows) { return std::vector<std::size_t>{deliver(rows.front())}; },
        which);
    return std::move(marked.front());
}

std::vector<Result<std::size_t>> drain_through_each(const std::vector<std::string>& ids, const fs::path& root,
                                                    const DeliverEach& deliver, Pending which) {
    std::lock_guard one_at_a_time(g_drain_mutex);
    std::vector<Result<std::size_t>> marked;
    std::vector<std::vector<SpoolRow>> rows(ids.size());
    bool any = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto taken = take_rows(ids[i], root, which, Take::Claim);
        if (!taken) {
            marked.emplace_back(std::unexpected(taken.error()));
            continue;
        }
        rows[i] = std::move(*taken);
        any = any || !rows[i].empty();
        marked.emplace_back(std::size_t{0});
    }
    if (!any)
        return marked;
    // No transaction is open here: a reader that is slow to take what
    // `deliver` writes holds up no sender and no other drain.
    auto handed_out = deliver(rows);
    handed_out.resize(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!marked[i] || rows[i].empty())
            continue;
        const std::size_t n = std::min(handed_out[i], rows[i].size());
        if (auto r = settle(ids[i], root, rows[i], n); !r)
            marked[i] = std::unexpected(r.error());
        else
            marked[i] = n;
    }
    return marked;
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
    auto rows = take_rows(id, root, {.deferred = false}, Take::Mark);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<DrainedMessage> out;
    out.reserve(rows->size());
    for (auto& row : *rows)
        out.push_back(DrainedMessage{std::move(row.from_id), std::move(row.body), row.created_at});
    return out;
}

Result<std::int64_t> count_own_rows(std::string_view id, const fs::path& root, std::string_view from_id,
                                    std::string_view body) {
    return on_spool<std::int64_t>(id, root, [&](Spool& s) {
        return scalar(s.db(), "SELECT COUNT(*) FROM messages WHERE origin = 1 AND from_id = ?1 AND body = ?2", from_id,
                      body);
    });
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& root) {
    return take_rows(id, root, {.deferred = true}, Take::Look);
}

Result<void> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids, const fs::path& root) {
    if (ids.empty())
        return {};
    return mark_and_free(id, root, ids, {});
}

}  // namespace common::msg::spool
