// The shared SQLite layer and the agent registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"

namespace fs = std::filesystem;
using namespace common::msg;

namespace {

std::string schema_of(const fs::path& db_path, const std::string& table) {
    auto db = sqlite::Connection::open(db_path);
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    (void)st->bind(1, table);
    auto row = st->step();
    // The outer check is whether the step succeeded and the inner one whether it produced a row,
    // so a missing table or a failed query both give an empty string.
    return row && *row ? st->column_text(0) : "";
}

// SQLite stores a CREATE statement without its IF NOT EXISTS.
std::string without_if_not_exists(std::string sql) {
    // The 14 is the length of "IF NOT EXISTS " with its trailing space, so exactly that phrase is
    // cut; the SQL passed in must contain it, because a failed find gives npos and erase then
    // throws std::out_of_range.
    sql.erase(sql.find("IF NOT EXISTS "), 14);
    return sql;
}

// The parse result is dereferenced without a check, so every caller here passes a well-formed
// literal address.
platform::socket::SocketAddr addr(const std::string& text) { return *platform::socket::parse_socket_addr(text); }

}  // namespace

TEST(Sqlite, TransactionRollsBackUnlessCommittedAndValuesStayData) {
    testsupport::TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
    auto insert = [&](const std::string& v) {
        auto st = db->prepare("INSERT INTO t (v) VALUES (?1)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, v));
        ASSERT_TRUE(st->run());
    };
    {
        // This transaction goes out of scope without commit, so it is rolled back and "dropped"
        // never appears in the table.
        auto tx = sqlite::Transaction::begin_immediate(*db);
        ASSERT_TRUE(tx);
        insert("dropped");
    }
    {
        auto tx = sqlite::Transaction::begin_immediate(*db);
        ASSERT_TRUE(tx);
        // The text is bound as a parameter, so its quote and DROP statement are stored as plain
        // characters and the table survives the commit.
        insert("x'); DROP TABLE t; --");
        ASSERT_TRUE(tx->commit());
    }
    auto st = db->prepare("SELECT v FROM t");
    std::vector<std::string> rows;
    // Each step yields true while a row is ready and false once the rows are exhausted, which ends
    // the loop.
    while (*st->step())
        rows.push_back(st->column_text(0));
    EXPECT_EQ(rows, std::vector<std::string>{"x'); DROP TABLE t; --"});
    struct stat sb{};
    ASSERT_EQ(::stat((dir.path() / "t.db").c_str(), &sb), 0);
    // Only the permission bits are compared, with the file-type bits masked off: the database must
    // be readable and writable by its owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(Sqlite, ErrorsCarryCodeAndMessage) {
    testsupport::TempDir dir;
    auto db = sqlite::Connection::open(dir.path() / "t.db");
    // The misspelled keyword makes prepare fail, and the error must carry a nonzero SQLite code
    // and SQLite's own message text.
    auto bad = db->prepare("SELEKT 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().code, 0);
    EXPECT_NE(bad.error().what().find("syntax error"), std::string::npos);
}

TEST(Registry, CreatesExactSchemaAndLatestRegistrationWins) {
    testsupport::TempDir dir;
    ASSERT_TRUE(registry::register_agent("alpha", addr("127.0.0.1:4001"), dir.path()));
    // The table's stored CREATE text must equal SCHEMA minus its IF NOT EXISTS, so the table is
    // made from SCHEMA and nothing else.
    EXPECT_EQ(schema_of(dir.path() / ".registry", "agents"), without_if_not_exists(registry::SCHEMA));
    // Pinning the length of SCHEMA makes any edit to it fail here as well as in the schema check
    // above.
    EXPECT_EQ(std::string(registry::SCHEMA).size(), 181u);

    // Registering the same id again with another port replaces its row: the address follows the
    // latest registration and the count below stays 1.
    ASSERT_TRUE(registry::register_agent("alpha", addr("127.0.0.1:4002"), dir.path()));
    EXPECT_EQ(registry::lookup_address("alpha", dir.path()), "127.0.0.1:4002");
    EXPECT_EQ(registry::lookup_pid("alpha", dir.path()), static_cast<std::uint32_t>(::getpid()));
    auto db = registry::open_registry(dir.path());
    // With a single row, the bare started column is read from that row, and it must be filled in
    // by registration.
    auto st = db->prepare("SELECT COUNT(*), started FROM agents");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    EXPECT_FALSE(st->column_text(1).empty());
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(Registry, UnknownAndUnregisteredIdsAreAbsent) {
    testsupport::TempDir dir;
    // In a directory with no registry, both lookups give an empty result rather than an error.
    EXPECT_FALSE(registry::lookup_address("ghost", dir.path()));
    EXPECT_FALSE(registry::lookup_pid("ghost", dir.path()));
    EXPECT_EQ(registry::unregister_agent("ghost", dir.path()), false);  // a success: no row to take
    ASSERT_TRUE(registry::register_agent("beta", addr("127.0.0.1:4003"), dir.path()));
    // True here means a row was actually removed, unlike the false for the unknown id above.
    ASSERT_EQ(registry::unregister_agent("beta", dir.path()), true);
    EXPECT_FALSE(registry::lookup_address("beta", dir.path()));
    EXPECT_FALSE(registry::lookup_pid("beta", dir.path()));
}

// A delete limited to a pid (and address) leaves a row that names another:
// the listener that registered the id since keeps it.
TEST(Registry, GuardedDeleteTakesOnlyTheRowThatStillSaysSo) {
    testsupport::TempDir dir;
    const auto me = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(registry::register_agent("g", addr("127.0.0.1:4004"), dir.path()));
    // The row's pid does not match, so nothing is deleted and false comes back.
    EXPECT_EQ(registry::unregister_agent("g", dir.path(), {.pid = me + 1}), false);
    // The pid matches but the address does not, so the row is still kept, as the lookup below
    // confirms.
    EXPECT_EQ(registry::unregister_agent("g", dir.path(), {.pid = me, .address = addr("127.0.0.1:4005")}), false);
    EXPECT_EQ(registry::lookup_address("g", dir.path()), "127.0.0.1:4004");
    // With both pid and address matching the stored row, it is removed and the pid lookup then
    // finds nothing.
    EXPECT_EQ(registry::unregister_agent("g", dir.path(), {.pid = me, .address = addr("127.0.0.1:4004")}), true);
    EXPECT_FALSE(registry::lookup_pid("g", dir.path()));
}

TEST(Registry, PidsThatDoNotFitAreAbsent) {
    testsupport::TempDir dir;
    ASSERT_TRUE(registry::register_agent("a", addr("127.0.0.1:1"), dir.path()));
    auto db = registry::open_registry(dir.path());
    // The values are -1, which is below zero, 4294967296 (2^32), which is one past the largest
    // uint32, and a text value; each must make lookup_pid report no pid.
    for (const char* sql : {"UPDATE agents SET pid = -1", "UPDATE agents SET pid = 4294967296",
                            "UPDATE agents SET pid = 'x'"}) {
        ASSERT_TRUE(db->exec(sql));
        EXPECT_FALSE(registry::lookup_pid("a", dir.path())) << sql;
    }
}

// A registry that holds no database (overwritten, or truncated so that only
// the rows a lookup reaches are lost) refused every listener until someone
// removed it by hand. It holds only what listeners register again: it is
// moved aside, its bytes kept, and a fresh one is made at its next opening.
TEST(Registry, FileThatIsNoDatabaseIsMovedAsideAndMadeAnew) {
    // A registry of many rows, all in the main file, cut after its first pages.
    testsupport::TempDir made;
    const std::string whole = testsupport::many_row_registry(made.path() / "r");
    // More than four 4096-byte pages, so the cut at three pages below loses rows while still
    // keeping a valid header.
    ASSERT_GT(whole.size(), 4u * 4096);
    const std::pair<const char*, std::string> broken[] = {
        {"random bytes", std::string(4096, 'z')},
        {"cut in its header", whole.substr(0, 100)},
        {"cut after its first pages", whole.substr(0, 3 * 4096)},
    };
    for (const auto& [what, bytes] : broken) {
        testsupport::TempDir dir;
        testsupport::write_file(dir.path() / ".registry", bytes);
        (void)set_aside::take_set_aside();
        // A lookup on the broken file yields nothing instead of failing.
        EXPECT_FALSE(registry::lookup_address("agent-399", dir.path())) << what;
        // Registration succeeds because the broken file is moved aside and a fresh registry is
        // made in its place.
        ASSERT_TRUE(registry::register_agent("a", addr("127.0.0.1:1"), dir.path())) << what;
        EXPECT_EQ(registry::lookup_address("a", dir.path()), "127.0.0.1:1") << what;
        auto moved = set_aside::take_set_aside();
        ASSERT_EQ(moved.size(), 1u) << what;
        EXPECT_EQ(moved[0].store, "the registry");
        EXPECT_TRUE(moved[0].moved_to.filename().string().starts_with(".registry.unreadable-"));
        // The moved file keeps the broken bytes exactly as they were written.
        EXPECT_EQ(testsupport::read_file(moved[0].moved_to), bytes) << what;
        EXPECT_EQ(set_aside::set_aside_warning(moved[0]),
                  "WARNING: the registry was not a database; moved it to " + moved[0].moved_to.string() +
                      " and started a fresh one");
        EXPECT_TRUE(registry::unregister_agent("a", dir.path()));
        // Once the fresh registry exists, further use of it sets nothing aside.
        EXPECT_TRUE(set_aside::take_set_aside().empty()) << "the fresh registry is left alone";
    }
}

// The set-aside runs under its directory's lock: one held past the wait
// leaves the broken file where it is, never moved without the lock.
TEST(Registry, ABrokenFileIsNeverMovedAsideWithoutTheLock) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / ".registry", std::string(4096, 'z'));
    (void)set_aside::take_set_aside();
    // The test takes the directory lock itself with a zero wait, so the registry's own attempt to
    // lock during set-aside cannot succeed.
    auto held = common::core::lock::FileLock::directory(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    // Registration fails because the broken file cannot be moved without the lock.
    EXPECT_FALSE(registry::register_agent("a", addr("127.0.0.1:1"), dir.path()));
    EXPECT_TRUE(set_aside::take_set_aside().empty());
    // The broken file is left in place, byte for byte.
    EXPECT_EQ(testsupport::read_file(dir.path() / ".registry"), std::string(4096, 'z'));
}

// Links planted in the home tree for a perch, its spool (or a journal beside
// it) or the registry are refused before SQLite opens anything through them.
TEST(Stores, LinksPlantedForPerchSpoolOrRegistryAreRefused) {
    testsupport::TempHome home;
    const fs::path kivery = common::core::kivery::kivery_dir();
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* what;
        fs::path link;
    };
    const Case cases[] = {
        {"perch", kivery / "p1"},
        {"spool", kivery / "p2" / "spool.db"},
        {"journal", kivery / "p3" / "spool.db-wal"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.link.parent_path());
        // Each link points to a name inside outside that does not exist yet, so anything opened
        // through the link would create it there.
        fs::create_symlink(outside / c.what, c.link);
        // A perch link sits directly under kivery, so its own name is the id, for example "p1";
        // the spool and journal links use their parent directory's name, for example "p2" for
        // kivery/p2/spool.db.
        const std::string id = c.link.parent_path() == kivery ? c.link.filename().string()
                                                              : c.link.parent_path().filename().string();
        EXPECT_FALSE(spool::spool_message(id, "bob", "hi", kivery)) << c.what;
        EXPECT_FALSE(spool::pending_count(id, kivery)) << c.what;
    }
    fs::create_symlink(outside / "registry", kivery / registry::REGISTRY_FILE);
    EXPECT_FALSE(registry::register_agent("a", addr("127.0.0.1:1"), kivery));
    EXPECT_FALSE(testsupport::registered_address("a", kivery));
    // An empty outside directory shows that neither the spool calls nor registration created
    // anything through any of the four links.
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written through a link";
}
