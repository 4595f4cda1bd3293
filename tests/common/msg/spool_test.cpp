#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/spool_fixture.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::msg::spool;

namespace {

struct SpoolTest : spooltest::SpoolFixture {};
using spooltest::bodies;

// A drained row as a delivery would carry it, without the final line feed.
std::string drained_text(const SpoolRow& row) {
    std::string text = common::msg::protocol::format_payload(row.from_id, row.body);
    text.pop_back();
    return text;
}

}  // namespace

TEST_F(SpoolTest, FirstUseCreatesPerchFileAndExactSchema) {
    EXPECT_EQ(pending_count("fresh", root), 0);
    EXPECT_TRUE(fs::exists(root / "fresh" / "spool.db"));
    EXPECT_EQ(std::string(SCHEMA).size(), 355u);
    auto c = db("fresh");
    auto st = c.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
    ASSERT_TRUE(*st->step());
    // SQLite stores the statement without its IF NOT EXISTS, with the later
    // columns appended.
    std::string stored = SCHEMA;
    stored.erase(stored.find("IF NOT EXISTS "), 14);
    stored.insert(stored.size() - 1,
                  ", origin INTEGER NOT NULL DEFAULT 0, claimed_by INTEGER, claimed_at INTEGER, hops INTEGER NOT NULL "
                  "DEFAULT 0");
    EXPECT_EQ(st->column_text(0), stored);
    EXPECT_EQ(fs::status(root / "fresh").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SpoolTest, InvalidIdsNeverReachAPath) {
    for (const char* id : {"../x", "", "a/b", "a b"}) {
        EXPECT_FALSE(open_spool(id, root)) << id;
        EXPECT_FALSE(spool_message(id, "s", "b", root)) << id;
    }
    EXPECT_FALSE(fs::exists(root.parent_path() / "x"));
}

TEST_F(SpoolTest, EnqueueStoresRowsFlagsAndTouchesMarker) {
    fs::create_directories(common::core::kivery::perch_dir("a"));
    testsupport::write_file(common::core::kivery::perch_dir("a") / ".has-messages", "stale");
    ASSERT_TRUE(spool_message("a", "s", "one", root));
    ASSERT_TRUE(spool_message_deferred("a", "", "two\nlines", root));
    ASSERT_TRUE(spool_message("a", "s", "a reply", root, Origin::Agent, 5));
    EXPECT_EQ(testsupport::read_file(common::core::kivery::perch_dir("a") / ".has-messages"), "");
    auto rows = peek_all("a", root);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].hops, 0u);
    EXPECT_EQ((*rows)[2].hops, 5u);
    EXPECT_EQ((*rows)[0].id, 1);
    EXPECT_EQ((*rows)[0].from_id, "s");
    EXPECT_EQ((*rows)[1].body, "two\nlines");
    EXPECT_EQ(scalar("SELECT deferred FROM messages WHERE id = 1"), 0);
    EXPECT_EQ(scalar("SELECT deferred FROM messages WHERE id = 2"), 1);
    EXPECT_EQ(scalar("SELECT ttl_seconds + delivered FROM messages WHERE id = 2"), 0);
}

TEST_F(SpoolTest, FilesOfEarlierBuildsMigrateOnceAndKeepTheirRows) {
    // Version 0 files: one made before the late columns, one with them; and
    // a version 3 file, made before rows were claimed.
    const std::string v3 = std::string(SCHEMA) +
                           "; ALTER TABLE messages ADD COLUMN origin INTEGER NOT NULL DEFAULT 0; "
                           "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0; "
                           "CREATE INDEX messages_expiring ON messages (id) WHERE ttl_seconds > 0; "
                           "PRAGMA user_version = 3";
    const std::pair<const char*, std::string> old_files[] = {
        {"bare", "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                 "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"},
        {"full", SCHEMA},
        {"v3", v3},
    };
    for (const auto& [id, schema] : old_files) {
        fs::create_directories(root / id);
        {
            auto c = common::msg::sqlite::Connection::open(root / id / "spool.db");
            ASSERT_TRUE(c->exec(schema));
            ASSERT_TRUE(c->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'kept', 1)"));
        }
        EXPECT_EQ(pending_count(id, root), 1) << id;
        EXPECT_EQ(scalar("SELECT delivered + deferred FROM messages", id), 0) << id;
        EXPECT_EQ(scalar("PRAGMA user_version", id), SCHEMA_VERSION) << id;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('messages')", id), 11) << id;
        EXPECT_EQ(scalar("SELECT origin FROM messages", id), 0) << id;  // older rows are agents' text
        EXPECT_EQ(scalar("SELECT hops FROM messages", id), 0) << id;    // ... that no reply chain led to
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE claimed_by IS NULL", id), 1) << id;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql LIKE '%WHERE%'", id), 3)
            << id;  // the waiting, the expiring and the claimed rows' indexes
        ASSERT_TRUE(spool_message(id, "t", "new", root)) << id;  // a second opening keeps going
        EXPECT_EQ(*drain_all(id, root), (std::vector<std::string>{"__REPLY_TO__:s\nkept", "__REPLY_TO__:t\nnew"}));
    }
    // A fresh file is made at the current version.
    EXPECT_EQ(scalar("PRAGMA user_version", "fresh"), SCHEMA_VERSION);
}

TEST_F(SpoolTest, CountsLeaveOutDeliveredAndExpiredRows) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(spool_message("a", "s", "m", root));
    EXPECT_EQ(pending_count("a", root), 3);
    exec("UPDATE messages SET delivered = 1 WHERE id = 1");
    EXPECT_EQ(pending_count("a", root), 2);
    ASSERT_TRUE(spool_message_deferred("a", "s", "d1", root));
    ASSERT_TRUE(spool_message_deferred("a", "s", "d2", root));
    EXPECT_EQ(pending_count("a", root), 4);
    EXPECT_EQ(pending_count_non_deferred("a", root), 2);  // the deferred two left out

    // Relative to now with wide margins: alive, expired, and never-expiring.
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('t', 'alive', "
         "strftime('%s','now') - 5, 60)");
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('t', 'gone', "
         "strftime('%s','now') - 100, 10)");
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('t', 'forever', 0, -5)");
    EXPECT_EQ(pending_count("a", root), 6);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 8);  // counting deletes nothing
    auto c = db();
    ASSERT_TRUE(purge_expired(c));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE body = 'gone'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 7);
}

TEST_F(SpoolTest, DrainsTakeRowsInOrderOnceAndLeaveThemMarked) {
    // Nothing pending: no text, empty lists, and the spool is made.
    EXPECT_FALSE(drain_one("fresh", root)->has_value());
    EXPECT_TRUE(drain_all("fresh", root)->empty());
    EXPECT_TRUE(drain_non_deferred("fresh", root)->empty());
    EXPECT_TRUE(drain_non_deferred_with_metadata("fresh", root)->empty());
    EXPECT_TRUE(fs::exists(root / "fresh" / "spool.db"));

    ASSERT_TRUE(spool_message_deferred("a", "t", "deferred-body", root));
    ASSERT_TRUE(spool_message("a", "s", "normal-body", root));
    ASSERT_TRUE(spool_message("a", "", "anon", root));
    // An empty sender drains as the body alone, no header, no line feed.
    EXPECT_EQ(*drain_non_deferred("a", root), (std::vector<std::string>{"__REPLY_TO__:s\nnormal-body", "anon"}));
    auto left = peek_all("a", root);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().body, "deferred-body");
    EXPECT_TRUE(drain_non_deferred("a", root)->empty());
    EXPECT_EQ(scalar("SELECT delivered FROM messages WHERE body = 'deferred-body'"), 0);

    // drain_all takes deferred rows too, in insertion order.
    ASSERT_TRUE(spool_message("a", "u", "later", root));
    EXPECT_EQ(*drain_all("a", root), (std::vector<std::string>{"__REPLY_TO__:t\ndeferred-body", "__REPLY_TO__:u\nlater"}));
    EXPECT_TRUE(drain_all("a", root)->empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 4);  // rows stay, marked
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 4);
}

TEST_F(SpoolTest, DrainOfOneAndDrainWithTheRowsAsStored) {
    ASSERT_TRUE(spool_message("a", "s1", "first", root));
    ASSERT_TRUE(spool_message("a", "s2", "second", root));
    EXPECT_EQ(*drain_one("a", root), "__REPLY_TO__:s1\nfirst");
    EXPECT_EQ(scalar("SELECT delivered FROM messages WHERE id = 1"), 1);
    EXPECT_EQ(scalar("SELECT delivered FROM messages WHERE id = 2"), 0);
    // drain_one takes a deferred row like any other.
    ASSERT_TRUE(spool_message_deferred("c", "x", "only-deferred", root));
    EXPECT_EQ(*drain_one("c", root), "__REPLY_TO__:x\nonly-deferred");

    // Only deferred rows: the non-deferred drains take nothing, mark nothing.
    ASSERT_TRUE(spool_message_deferred("b", "x", "[WORKING_PERCH_NOTICE] noise", root));
    ASSERT_TRUE(spool_message_deferred("b", "y", "also deferred", root));
    EXPECT_TRUE(drain_non_deferred_with_metadata("b", root)->empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 0", "b"), 2);
    ASSERT_TRUE(spool_message("b", "S", "real-message", root));
    auto meta = drain_non_deferred_with_metadata("b", root);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->size(), 1u);
    const DrainedMessage& taken = meta->front();
    EXPECT_EQ(taken.from_id, "S");
    EXPECT_EQ(taken.body, "real-message");  // no header
    EXPECT_GT(taken.created_at, 1700000000);
    auto rest = peek_all("b", root);
    ASSERT_EQ(rest->size(), 2u);
    EXPECT_EQ(rest->front().body, "[WORKING_PERCH_NOTICE] noise");
}

TEST_F(SpoolTest, PeekAndMarkDelivered) {
    ASSERT_TRUE(spool_message("a", "S", "hello", root));
    ASSERT_TRUE(spool_message("a", "T", "world", root));
    auto p1 = peek_all("a", root);
    auto p2 = peek_all("a", root);
    ASSERT_EQ(p1->size(), 2u);
    EXPECT_EQ(*p1, *p2);
    EXPECT_LT((*p1)[0].id, (*p1)[1].id);

    ASSERT_TRUE(mark_delivered("a", {}, root));
    EXPECT_FALSE(fs::exists(root / "nobody"));
    ASSERT_TRUE(mark_delivered("nobody", {}, root));
    EXPECT_FALSE(fs::exists(root / "nobody"));
    ASSERT_TRUE(mark_delivered("a", {(*p1)[0].id, 999}, root));
    auto after = peek_all("a", root);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().from_id, "T");
}

TEST_F(SpoolTest, FailedDrainMarksNothingAndLosesNothing) {
    for (const char* b : {"one", "two", "three"})
        ASSERT_TRUE(spool_message("a", "s", b, root));
    exec("CREATE TRIGGER fail_second BEFORE UPDATE ON messages WHEN OLD.id = 2 "
         "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
    auto r = drain_all("a", root);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("mark refused"), std::string::npos);
    EXPECT_EQ(pending_count("a", root), 3);
    EXPECT_FALSE(mark_delivered("a", {1, 2}, root));
    EXPECT_EQ(pending_count("a", root), 3);

    exec("DROP TRIGGER fail_second");
    EXPECT_EQ(drain_all("a", root)->size(), 3u);
}

TEST_F(SpoolTest, DrainThroughMarksOnlyWhatWasHandedOut) {
    ASSERT_TRUE(spool_message_deferred("a", "d", "deferred", root));
    for (const char* b : {"one", "two", "three"})
        ASSERT_TRUE(spool_message("a", "s", b, root));
    using V = std::vector<std::string>;
    struct Case {
        Pending which;
        std::size_t hand_out;  // what deliver reports
        V offered;
        std::size_t marked;
    };
    // Each case sees what the earlier ones left.
    const Case cases[] = {
        {{.deferred = false, .limit = 1}, 0, V{"one"}, 0},  // nothing handed out: nothing marked
        {{.deferred = false, .limit = 1}, 1, V{"one"}, 1},
        {{.deferred = false}, 1, V{"two", "three"}, 1},      // a prefix only
        {{.deferred = true}, 9, V{"deferred", "three"}, 2},  // more than offered counts as all
    };
    for (const auto& c : cases) {
        V offered;
        auto r = drain_through("a", root, [&](const std::vector<SpoolRow>& rows) {
            offered = bodies(rows);
            return c.hand_out;
        }, c.which);
        ASSERT_TRUE(r);
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(*r, c.marked);
    }
    bool called = false;
    auto empty = drain_through("a", root, [&](const std::vector<SpoolRow>&) {
        called = true;
        return std::size_t{1};
    });
    EXPECT_EQ(*empty, 0u);
    EXPECT_FALSE(called);  // nothing pending: not asked

    // A mark that fails marks nothing, also of what was handed out.
    ASSERT_TRUE(spool_message("a", "s", "four", root));
    ASSERT_TRUE(spool_message("a", "s", "five", root));
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.body = 'five' AND NEW.delivered = 1 "
         "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
    EXPECT_FALSE(drain_through("a", root, [](const std::vector<SpoolRow>& rows) { return rows.size(); }));
    EXPECT_EQ(pending_count("a", root), 2);
}

// A drain handing rows out to a reader that does not read used to hold the
// spool's write lock meanwhile: every sender to the perch failed after
// SQLite's wait. The rows are claimed instead; while the claimant lives no
// other drain takes them, and once it is gone they wait again.
TEST_F(SpoolTest, DrainHandingOutHoldsNoLockAndADeadDrainsRowsComeBack) {
    ASSERT_TRUE(spool_message("a", "s", "held", root));
    int in_deliver[2];
    ASSERT_EQ(::pipe(in_deliver), 0);
    pid_t drainer = ::fork();
    if (drainer == 0) {
        (void)drain_through("a", root, [&](const std::vector<SpoolRow>&) -> std::size_t {
            (void)!::write(in_deliver[1], "x", 1);
            ::pause();  // a reader that never reads
            return 1;
        });
        ::_exit(0);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {  // also when the test fails: the drainer would wait forever
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{drainer};
    char b;
    ASSERT_EQ(::read(in_deliver[0], &b, 1), 1);
    // The drainer is inside its hand-out: a sender is not held up, another
    // drain leaves the claimed row alone, a peek still lists it.
    // A sender the drainer held would wait out SQLite's 5 s busy wait.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(spool_message("a", "s", "meanwhile", root));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(*drain_all("a", root), std::vector<std::string>{"__REPLY_TO__:s\nmeanwhile"});
    EXPECT_EQ(peek_all("a", root)->size(), 1u);
    ::kill(drainer, SIGKILL);
    ::waitpid(drainer, nullptr, 0);
    reaper.pid = -1;
    EXPECT_EQ(*drain_all("a", root), std::vector<std::string>{"__REPLY_TO__:s\nheld"});
    ::close(in_deliver[0]);
    ::close(in_deliver[1]);
}

// Whose claim still holds: only one of a process that lives and started
// before it claimed (a pid reused since is another process).
TEST_F(SpoolTest, ClaimsHoldOnlyWhileTheirProcessLives) {
    testsupport::SleepingChild live;
    testsupport::SleepingChild ended;
    ended.end();
    const auto now = *common::core::time::now_secs();
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::int64_t at;
        bool held;
    } cases[] = {
        {"a live claimant", live.pid(), now, true},
        {"a pid reused since its claim", live.pid(), 1000000000, false},
        {"an ended claimant", ended.pid(), now, false},
        {"this process, left from a drain that could not settle", std::uint32_t(::getpid()), now, false},
        // Alive but not ours to signal: a poll that is pid 1 in its container.
        {"pid 1, running since before its claim", 1, now, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(spool_message("c", "s", c.what, root));
        exec("UPDATE messages SET claimed_by = " + std::to_string(c.pid) + ", claimed_at = " + std::to_string(c.at) +
                 " WHERE delivered = 0",
             "c");
        std::vector<std::string> offered;
        auto r = drain_through("c", root, [&](const std::vector<SpoolRow>& rows) {
            for (const auto& row : rows)
                offered.push_back(row.body);
            return rows.size();
        });
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(offered, c.held ? std::vector<std::string>{} : std::vector<std::string>{c.what}) << c.what;
        exec("UPDATE messages SET delivered = 1", "c");
    }
}

TEST_F(SpoolTest, ConcurrentEnqueuersAndDrainersLoseAndRepeatNothing) {
    constexpr int kPerWriter = 60;
    fs::path out = home.root() / "drained";
    fs::path done = home.root() / "writers-done";
    fs::create_directories(out);
    ASSERT_TRUE(spool_message("a", "seed", "0", root));  // the file exists before the race

    auto spawn = [](auto fn) {
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(fn());
        return pid;
    };
    auto ok = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::vector<pid_t> writers, drainers;
    for (int w = 0; w < 2; ++w)
        writers.push_back(spawn([&, w] {
            for (int k = 0; k < kPerWriter; ++k)
                if (!spool_message("a", "w" + std::to_string(w), std::to_string(w) + "-" + std::to_string(k), root))
                    return 1;
            return 0;
        }));
    // Two drainers take one row at a time, two take whole batches as the hooks
    // do, until the writers are done and the spool is empty; one more hands
    // rows out as the poll does (one at a time, turning every third down).
    constexpr int kDrainers = 5;
    for (int d = 0; d < kDrainers; ++d)
        drainers.push_back(spawn([&, d] {
            std::string got;
            int offers = 0;
            auto hand_out = [&](std::vector<std::string>& batch, bool poll_like) {
                return [&, poll_like](const std::vector<SpoolRow>& rows) -> std::size_t {
                    if (poll_like && ++offers % 3 == 0)
                        return 0;
                    std::size_t n = poll_like ? 1 : rows.size();
                    for (std::size_t i = 0; i < n; ++i)
                        batch.push_back(drained_text(rows[i]));
                    return n;
                };
            };
            for (;;) {
                bool finished = fs::exists(done);
                std::vector<std::string> batch;
                bool poll_like = d == 3;
                auto r = drain_through("a", root, hand_out(batch, poll_like),
                                       {.deferred = true, .limit = poll_like || d < 2 ? 1u : 0u});
                if (!r || *r != batch.size())
                    return 1;
                for (auto& t : batch)
                    got += t + "\x1f";
                if (batch.empty() && finished)
                    break;
                if (batch.empty())
                    ::usleep(1000);
            }
            testsupport::write_file(out / std::to_string(d), got);
            return 0;
        }));
    for (pid_t w : writers)
        EXPECT_TRUE(ok(w));
    testsupport::write_file(done, "");
    for (pid_t d : drainers)
        EXPECT_TRUE(ok(d));

    std::multiset<std::string> seen;
    for (int d = 0; d < kDrainers; ++d) {
        std::string all = testsupport::read_file(out / std::to_string(d)).value_or("");
        std::size_t pos = 0, next;
        while ((next = all.find('\x1f', pos)) != std::string::npos) {
            seen.insert(all.substr(pos, next - pos));
            pos = next + 1;
        }
    }
    EXPECT_EQ(seen.size(), 2u * kPerWriter + 1);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2 * kPerWriter + 1);
}

TEST_F(SpoolTest, TwoProcessesCreatingOneSpoolAtOnceBothLand) {
    // Both start together on a spool that does not exist yet, so both create
    // the file and switch it to WAL at the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            char b;
            if (::read(go[0], &b, 1) != 1)
                ::_exit(2);
            for (int k = 0; k < 30; ++k)
                if (auto r = spool_message("fresh", "w" + std::to_string(w), std::to_string(k), root); !r) {
                    std::fprintf(stderr, "enqueue failed: %s\n", r.error().what().c_str());
                    ::_exit(1);
                }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    ASSERT_EQ(::write(go[1], "xx", 2), 2);
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(pending_count("fresh", root), 60);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) FROM messages", "fresh"), 60);
}

// A spool of a newer build was switched to WAL first, and one with a column
// this build does not know was drained and marked by it.
TEST_F(SpoolTest, ASpoolOfANewerBuildIsRefusedUntouched) {
    const std::pair<const char*, const char*> newer[] = {
        {"column", "ALTER TABLE messages ADD COLUMN kept_by_a_later_build INTEGER"},
        {"table", "CREATE TABLE receipts (id INTEGER PRIMARY KEY)"},
    };
    // Each step in a process of its own: no connection of ours is pooled.
    auto in_child = [](const std::function<bool()>& step) {
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(step() ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    for (const auto& [id, change] : newer) {
        ASSERT_TRUE(in_child([&] { return bool(spool_message(id, "s", "waiting", root)); })) << id;
        const fs::path file = root / id / SPOOL_FILE;
        {
            auto c = common::msg::sqlite::Connection::open(file);
            ASSERT_TRUE(c && c->exec("PRAGMA journal_mode = DELETE") && c->exec(change)) << id;
        }
        ASSERT_FALSE(fs::exists(file.string() + "-wal")) << id;
        const std::string bytes = testsupport::read_file(file).value_or("");
        EXPECT_TRUE(in_child([&] {
            auto sent = spool_message(id, "s", "refused", root);
            auto drained = drain_all(id, root);
            bool said = !sent && sent.error().what().find("a spool of a newer build") != std::string::npos;
            return said && !drained && !check_spool(id, root);
        })) << id;
        EXPECT_EQ(testsupport::read_file(file), bytes) << id;
        EXPECT_FALSE(fs::exists(file.string() + "-wal")) << id;
    }
}
