// A spool SQLite finds damaged, healed: what still reads of it (through the
// table, off its leaf pages, past a damaged frame of its WAL) goes into a
// fresh spool, the damaged files go aside, and no one writes into them
// meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/core/kivery.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/spool_fixture.hpp"
#include "common/msg/spool_schema.hpp"
#include "support/damaged_page.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::msg::spool;

namespace {

struct SpoolHeal : spooltest::SpoolFixture {
    void fill(int n, const std::string& id = "a") {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(spool_message(id, "s", "message " + std::to_string(i) + " " + std::string(200, 'x'), root));
    }
};

using spooltest::bodies;

// A heal of the spool of `id` run in a child, held once it has read the
// damaged file's rows into the fresh one: the parent may start what would
// meet it midway, then waits for it to end.
class HeldHeal {
public:
    HeldHeal(const std::string& id, const fs::path& root, std::chrono::milliseconds hold) {
        int said[2];
        if (::pipe(said) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(said[0]);
            const fs::path file = spool_file(id, root);
            auto healed = common::msg::set_aside::heal(
                file, "the spool of " + id,
                [&](common::msg::sqlite::Connection& damaged, const fs::path& damaged_file, const fs::path& fresh) {
                    auto saved = common::msg::spool_schema::salvage(damaged, damaged_file, fresh);
                    (void)!::write(said[1], "x", 1);
                    std::this_thread::sleep_for(hold);
                    return saved;
                });
            ::_exit(healed && *healed ? 0 : 1);
        }
        ::close(said[1]);
        char b = 0;
        started_ = ::read(said[0], &b, 1) == 1;
        ::close(said[0]);
    }
    ~HeldHeal() { (void)ended(); }
    bool started() const { return started_; }
    // Waits for the heal; true when it healed.
    bool ended() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace

// A spool that is no database refused every later message for its agent. It
// is moved aside (its bytes kept for recovery) and a fresh one takes over.
TEST_F(SpoolHeal, FileThatIsNoDatabaseIsMovedAsideAndReplaced) {
    ASSERT_TRUE(spool_message("whole", "s", "one", root));
    ASSERT_TRUE(spool_message("whole", "s", "two", root));
    std::string whole_db = testsupport::read_file(root / "whole" / SPOOL_FILE).value_or("");
    const std::pair<const char*, std::string> broken[] = {
        {"overwritten", "this is not a database at all, just some text that replaced it\n"},
        {"truncated", whole_db.substr(0, 100)},
        {"garbled", std::string(4096, '\xab')},
    };
    for (const auto& [id, bytes] : broken) {
        fs::create_directories(root / id);
        testsupport::write_file(root / id / SPOOL_FILE, bytes);
        (void)common::msg::set_aside::take_set_aside();
        ASSERT_TRUE(spool_message(id, "s", "after", root)) << id;
        auto set_aside = common::msg::set_aside::take_set_aside();
        ASSERT_EQ(set_aside.size(), 1u) << id;
        EXPECT_EQ(set_aside[0].store, std::string("the spool of ") + id);
        EXPECT_EQ(testsupport::read_file(set_aside[0].moved_to), bytes) << id;
        EXPECT_TRUE(set_aside[0].moved_to.filename().string().starts_with("spool.db.unreadable-"));
        EXPECT_NE(common::msg::set_aside::set_aside_warning(set_aside[0]).find(set_aside[0].moved_to.string()),
                  std::string::npos);
        auto rows = peek_all(id, root);
        ASSERT_TRUE(rows) << id;
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].body, "after");
        EXPECT_TRUE(common::msg::set_aside::take_set_aside().empty());  // the fresh spool is left alone
    }
}

// Operations of one process share a connection per spool file; a spool moved
// away between two of them (as a set-aside does) is not written through it.
TEST_F(SpoolHeal, ASpoolReplacedBetweenOperationsGetsTheNextMessage) {
    ASSERT_TRUE(spool_message("a", "s", "one", root));
    fs::create_directories(home.root() / "moved");
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(root / "a" / (std::string(SPOOL_FILE) + suffix)))
            fs::rename(root / "a" / (std::string(SPOOL_FILE) + suffix),
                       home.root() / "moved" / (std::string(SPOOL_FILE) + suffix));
    ASSERT_TRUE(spool_message("a", "s", "two", root));
    auto rows = peek_all("a", root);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "two");
    auto moved = common::msg::sqlite::Connection::open(home.root() / "moved" / SPOOL_FILE);
    ASSERT_TRUE(moved);
    auto st = moved->prepare("SELECT group_concat(body) FROM messages");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "one");
}

namespace {

// Every row as stored, in id order: id, sender, body, flags, claim.
std::vector<std::string> stored_rows(const fs::path& file) {
    std::vector<std::string> rows;
    auto c = common::msg::sqlite::Connection::open(file);
    EXPECT_TRUE(c);
    auto st = c->prepare(
        "SELECT id || '|' || from_id || '|' || body || '|' || delivered || deferred || origin || '|' || "
        "IFNULL(claimed_by, '-') || '|' || IFNULL(claimed_at, '-') FROM messages ORDER BY id");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false))
        rows.push_back(st->column_text(0));
    return rows;
}

}  // namespace

// A spool with one overwritten page of rows failed every drain ("database
// disk image is malformed") for good: its rows that still read go into a
// fresh spool as they were, delivered or waiting, claimed or not.
TEST_F(SpoolHeal, ADamagedPageIsHealedWithEveryRowThatStillReadsAsItWas) {
    ASSERT_NO_FATAL_FAILURE(fill(400));
    ASSERT_TRUE(drain_through("a", root, [](const auto& rows) { return rows.size(); }, {.limit = 50}));
    exec("UPDATE messages SET claimed_by = 4242, claimed_at = 7 WHERE id = 60");
    const fs::path file = root / "a" / SPOOL_FILE;
    const auto before = stored_rows(file);
    ASSERT_EQ(before.size(), 400u);
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(file), 0u);
    const std::string damaged = testsupport::read_file(file).value_or("");
    (void)common::msg::set_aside::take_set_aside();

    auto pending = peek_all("a", root);
    ASSERT_TRUE(pending) << pending.error().what();
    auto healed = common::msg::set_aside::take_set_aside();
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(testsupport::read_file(healed[0].moved_to), damaged) << "the damaged file is kept as it was";
    EXPECT_TRUE(healed[0].moved_to.filename().string().starts_with("spool.db.unreadable-"));
    const auto after = stored_rows(file);
    ASSERT_TRUE(healed[0].saved);
    EXPECT_EQ(*healed[0].saved, after.size());
    EXPECT_EQ(common::msg::set_aside::set_aside_warning(healed[0]),
              "WARNING: the spool of a was damaged; saved " + std::to_string(after.size()) +
                  " messages into a fresh one and moved the damaged file to " + healed[0].moved_to.string());
    // One page's rows are lost, and only they: the others are as they were.
    EXPECT_LT(after.size(), 400u);
    EXPECT_GT(after.size(), 380u);
    std::vector<std::string> kept;
    std::ranges::set_intersection(before, after, std::back_inserter(kept));
    EXPECT_EQ(kept, after);
    EXPECT_EQ(pending->size(), std::size_t(std::ranges::count_if(after, [](const std::string& r) {
                  return r.find("|000|") != std::string::npos;
              })));
    // Ids go on from where the damaged file left them.
    ASSERT_TRUE(spool_message("a", "s", "next", root));
    EXPECT_EQ(scalar("SELECT MAX(id) FROM messages"), 401);
    EXPECT_TRUE(common::msg::set_aside::take_set_aside().empty());
    EXPECT_FALSE(fs::exists(root / "a" / "spool.db.heal"));
}

// Two processes meeting one damaged spool: one heals it, the other finds it
// whole, and every message of both lands once.
TEST_F(SpoolHeal, TwoProcessesMeetingADamagedSpoolHealItOnce) {
    ASSERT_NO_FATAL_FAILURE(fill(200));
    const fs::path file = root / "a" / SPOOL_FILE;
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(file), 0u);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = peek_all("a", root) && spool_message("a", "child", std::to_string(c), root);
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(root / "a"))
        aside += e.path().filename() .string().starts_with("spool.db.unreadable-") &&
                 !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm");
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE from_id = 'child'"), 2);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM messages"), 175);
}


// A sender that met the heal's lock waited, then wrote into the file the
// heal had just moved aside (20 of 20 QUEUED messages lost so): once it has
// the lock it finds the path names another file and writes there instead.
TEST_F(SpoolHeal, ASenderThatWaitedForAHealWritesIntoTheHealedSpool) {
    fill(300);
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(spool_file("a", root)), 0u);
    ASSERT_TRUE(check_usable("a", root));  // this process holds a connection to it, as a poll does
    {
        HeldHeal heal("a", root, std::chrono::milliseconds(400));
        ASSERT_TRUE(heal.started());
        pid_t other = ::fork();  // a sender that opens the spool while the heal runs
        if (other == 0)
            ::_exit(spool_message("a", "s", "from another process", root) ? 0 : 1);
        EXPECT_TRUE(spool_message("a", "s", "from this process", root));
        int status = 0;
        ::waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(heal.ended());
    }
    (void)common::msg::set_aside::take_set_aside();
    auto rows = peek_all("a", root);
    ASSERT_TRUE(rows) << rows.error().what();
    const auto seen = bodies(*rows);
    EXPECT_EQ(std::ranges::count(seen, "from this process"), 1);
    EXPECT_EQ(std::ranges::count(seen, "from another process"), 1);
}

// A poll handing out claimed rows while doctor --fix healed its spool printed
// hundreds of them twice: its marks, held up by the heal, went into the file
// set aside, and the healed copy still had them claimed by the poll.
TEST_F(SpoolHeal, ADrainSettlingBesideAHealHandsOutEachRowOnce) {
    fill(300);
    ASSERT_TRUE(drain_through("a", root, [](const auto& rows) { return rows.size(); }, {.limit = 200}));
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(spool_file("a", root)), 0u);  // among the delivered
    std::multiset<std::string> handed_out;
    std::optional<HeldHeal> heal;
    auto first = drain_through("a", root, [&](const std::vector<SpoolRow>& rows) {
        heal.emplace("a", root, std::chrono::milliseconds(400));  // starts while these are out
        EXPECT_TRUE(heal->started());
        for (const auto& r : rows)
            handed_out.insert(r.body);
        return rows.size();
    }, {.limit = 50});
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_EQ(*first, 50u);
    ASSERT_TRUE(heal && heal->ended());
    auto rest = drain_through("a", root, [&](const std::vector<SpoolRow>& rows) {
        for (const auto& r : rows)
            handed_out.insert(r.body);
        return rows.size();
    });
    ASSERT_TRUE(rest) << rest.error().what();
    EXPECT_EQ(handed_out.size(), 100u);
    EXPECT_EQ(std::set<std::string>(handed_out.begin(), handed_out.end()).size(), handed_out.size()) << "none twice";
    // As the file the path names has them, not a connection kept to the one set aside.
    auto healed = common::msg::sqlite::Connection::open(spool_file("a", root));
    auto st = healed->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0 OR claimed_by IS NOT NULL");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 0);
}

// One damaged frame of the WAL made SQLite read the frames before it only:
// every message after it was gone without a word, and the next write reused
// the WAL, so not even the damaged file kept them. The commits written whole
// after the frame are read, and the WAL goes aside with the file.
TEST_F(SpoolHeal, ADamagedFrameOfTheWalLosesNoCommitAfterIt) {
    const fs::path file = spool_file("w", root);
    queue_in_a_child("w", 30);
    ASSERT_TRUE(testsupport::overwrite_wal_frame(file, 12));
    const std::string wal = testsupport::read_file(file.string() + "-wal").value_or("");
    auto look = check_spool("w", root);
    ASSERT_FALSE(look) << "a look names the damage";
    EXPECT_NE(look.error().what().find("spool.db-wal is damaged at frame 12"), std::string::npos)
        << look.error().what();
    (void)common::msg::set_aside::take_set_aside();

    auto rows = peek_all("w", root);
    ASSERT_TRUE(rows) << rows.error().what();
    std::vector<std::string> want;
    for (int i = 0; i < 30; ++i)
        want.push_back("queued " + std::to_string(i));
    EXPECT_EQ(bodies(*rows), want);
    auto healed = common::msg::set_aside::take_set_aside();
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(healed[0].saved, std::optional<std::size_t>(30));
    EXPECT_EQ(testsupport::read_file(healed[0].moved_to.string() + "-wal"), wal) << "the damaged WAL is kept";
    ASSERT_TRUE(spool_message("w", "s", "next", root));
    EXPECT_EQ(scalar("SELECT MAX(id) FROM messages", "w"), 31);
}

// A damaged root page of the table hid every row ("saved 0 messages") while
// its leaf pages held them all: they are read off those pages, as stored.
TEST_F(SpoolHeal, ADamagedRootPageLosesNoRowOfItsLeafPages) {
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(spool_message("a", "s", "message " + std::to_string(i) + " " +
                                                std::string(i == 7 ? 9000 : 200, 'x'), root));  // one overflows its page
    ASSERT_TRUE(drain_through("a", root, [](const auto& rows) { return rows.size(); }, {.limit = 50}));
    exec("UPDATE messages SET claimed_by = 4242, claimed_at = 7 WHERE id = 60");
    const fs::path file = spool_file("a", root);
    const auto before = stored_rows(file);
    ASSERT_TRUE(testsupport::overwrite_page(file, testsupport::root_page_of(file, "messages")));
    (void)common::msg::set_aside::take_set_aside();

    auto pending = peek_all("a", root);
    ASSERT_TRUE(pending) << pending.error().what();
    EXPECT_EQ(pending->size(), 250u);
    EXPECT_TRUE(stored_rows(file) == before) << "the rows as they were";
    auto healed = common::msg::set_aside::take_set_aside();
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_EQ(healed[0].saved, std::optional<std::size_t>(300));
}

// A heal killed after moving the damaged file aside and before its WAL left
// the WAL beside no file: the next opening made a fresh empty spool.db
// there, and SQLite deleted the WAL it found beside it, with every message
// in it. The opening finishes the heal instead, and the WAL is kept.
TEST_F(SpoolHeal, AHealStoppedBetweenTheFileAndItsWalKeepsTheWal) {
    const fs::path file = spool_file("w", root);
    queue_in_a_child("w", 5);
    // The heal's fresh store, whole: a copy with the WAL folded in.
    const fs::path copy = home.root() / "copy.db";
    fs::copy_file(file, copy);
    fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
    {
        auto c = common::msg::sqlite::Connection::open(copy);
        ASSERT_TRUE(c && c->exec("PRAGMA wal_checkpoint(TRUNCATE)") && c->exec("PRAGMA journal_mode = DELETE"));
    }
    fs::rename(copy, file.string() + ".heal");
    fs::rename(file, file.string() + ".unreadable-2026-01-01T000000Z");
    const std::string wal = testsupport::read_file(file.string() + "-wal").value_or("");
    ASSERT_FALSE(wal.empty());
    (void)common::msg::set_aside::take_set_aside();

    ASSERT_TRUE(spool_message("w", "s", "after", root));
    auto rows = peek_all("w", root);
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_EQ(rows->size(), 6u);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(root / "w"))
        kept = kept || testsupport::read_file(e.path()) == wal;
    EXPECT_TRUE(kept) << "the WAL is kept";
    EXPECT_FALSE(fs::exists(file.string() + ".heal"));
}
