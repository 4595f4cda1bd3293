// A spool's WAL as each opening reads it: only what it holds now (the frames
// written since it last started over), a damaged frame of that found however
// it is hurt, and a WAL once grown large emptied by the next checkpoint.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "common/msg/spool.hpp"
#include "common/msg/spool_fixture.hpp"
#include "common/msg/sqlite.hpp"
#include "common/msg/wal_file.hpp"

namespace fs = std::filesystem;
using namespace common::msg;

namespace {

constexpr std::size_t WAL_HEADER = 32, FRAME_HEADER = 24, PAGE = 4096;

struct WalFile : spooltest::SpoolFixture {
    fs::path file(const std::string& id) { return spool::spool_file(id, root); }
    fs::path wal(const std::string& id) { return file(id).string() + "-wal"; }
    std::size_t frames_in_file(const std::string& id) {
        return (fs::file_size(wal(id)) - WAL_HEADER) / (FRAME_HEADER + PAGE);
    }
    // The frames SQLite counts in the WAL, once a checkpoint of them all.
    std::int64_t checkpoint(const std::string& id) {
        auto c = sqlite::Connection::open(file(id));
        EXPECT_TRUE(c);
        c->keep_journal_on_close();
        auto st = c->prepare("PRAGMA wal_checkpoint(PASSIVE)");
        EXPECT_TRUE(st && *st->step());
        return st->column_int64(1);
    }
    // A spool whose WAL started over after 200 messages, 30 more written
    // into it since: the frames of the 200 lie past theirs. The WAL starts
    // over at the first write after a checkpoint of all of it, when the
    // -shm telling so is still in use: a connection holds it meanwhile.
    void started_over(const std::string& id) {
        queue_in_a_child(id, 200, "before");
        auto held = sqlite::Connection::open(file(id));
        ASSERT_TRUE(held && held->exec("SELECT 1 FROM messages LIMIT 1"));
        held->keep_journal_on_close();
        checkpoint(id);
        queue_in_a_child(id, 30);
    }
};

// `n` bytes of frame `frame` (from 1) from `at` into it overwritten with junk.
bool overwrite_in_frame(const fs::path& wal, std::size_t frame, std::size_t at, std::size_t n) {
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(WAL_HEADER + (frame - 1) * (FRAME_HEADER + PAGE) + at));
    const std::string junk(n, '\x5a');
    f.write(junk.data(), std::streamsize(n));
    return f.good();
}

}  // namespace

// The whole WAL was read at every opening, 46 MB once a perch had taken
// 100,000 messages, though SQLite reads only the frames written since it
// last started over.
TEST_F(WalFile, TheLookReadsOnlyWhatTheWalHoldsNow) {
    started_over("w");
    const std::size_t in_file = frames_in_file("w");
    auto look = wal_file::look(file("w"));
    ASSERT_TRUE(look);
    EXPECT_EQ(std::int64_t(look->frames), checkpoint("w"));
    EXPECT_LT(look->frames * 3, in_file) << "the frames left from before lie past them, unread";
    EXPECT_EQ(look->read_to, look->frames);
    EXPECT_EQ(look->stops_at, 0u);
    EXPECT_EQ(look->lost_commits, 0u);
    EXPECT_EQ(spool::pending_count("w", root), 230);
}

// A frame of what the WAL holds now, hurt in its page, its salts or its
// checksum, with the frames of before lying past: every commit after it is
// still found and kept. A frame hurt in its salts must not pass for the
// first left from before.
TEST_F(WalFile, ADamagedFrameIsFoundWhereverItIsHurt) {
    const struct {
        const char* what;
        std::size_t at, n;
    } hurts[] = {{"its page", FRAME_HEADER, PAGE}, {"its salts", 8, 8}, {"its checksum", 16, 8}};
    int k = 0;
    for (const auto& hurt : hurts) {
        const std::string id = "w" + std::to_string(k++);
        started_over(id);
        ASSERT_TRUE(overwrite_in_frame(wal(id), 12, hurt.at, hurt.n)) << hurt.what;
        auto look = spool::check_spool(id, root);
        ASSERT_FALSE(look) << hurt.what;
        EXPECT_NE(look.error().what().find("spool.db-wal is damaged at frame 12: "), std::string::npos)
            << hurt.what << ": " << look.error().what();
        EXPECT_EQ(spool::pending_count(id, root), 230) << hurt.what;
    }
    // A stretch of frames that never reached the disk (zeros), longer than
    // any look ahead for the header's salt: no frame left from before carries
    // no page, so the commits after it are still found.
    started_over("zeros");
    std::fstream f(wal("zeros"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(WAL_HEADER + 11 * (FRAME_HEADER + PAGE)));
    const std::string zeros(20 * (FRAME_HEADER + PAGE), '\0');
    f.write(zeros.data(), std::streamsize(zeros.size()));
    ASSERT_TRUE(f.good());
    f.close();
    auto look = spool::check_spool("zeros", root);
    ASSERT_FALSE(look);
    EXPECT_NE(look.error().what().find("spool.db-wal is damaged at frame 12: "), std::string::npos)
        << look.error().what();
    EXPECT_EQ(spool::pending_count("zeros", root), 230);
}

// A WAL grown to 12 MB by a build whose checkpoints never started it over
// in short-lived processes (each took none of it as copied) stayed so for
// good, and grew on, read whole at every opening. The next commit of such a
// process that finds it past its bound checkpoints it and empties it; one
// that starts it over after a checkpoint of another (whose -shm a process
// held meanwhile) cuts it to the limit.
TEST_F(WalFile, AWalGrownLargeShrinksAfterTheNextCheckpoint) {
    for (const bool held_after_checkpoint : {false, true}) {
        const std::string id = held_after_checkpoint ? "held" : "alone";
        queue_in_a_child(id, 1, "first");
        std::optional<sqlite::Connection> held;
        {
            auto c = sqlite::Connection::open(file(id));
            ASSERT_TRUE(c);
            c->keep_journal_on_close();
            ASSERT_TRUE(c->exec("PRAGMA wal_autocheckpoint = 0"));
            ASSERT_TRUE(c->exec(
                "INSERT INTO messages (from_id, body, created_at) SELECT 's', hex(randomblob(2000)), 0 "
                "FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) SELECT i FROM c)"));
            if (held_after_checkpoint) {
                ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(PASSIVE)"));
                held = std::move(*c);
            }
        }
        ASSERT_GT(fs::file_size(wal(id)), std::uintmax_t(2 * sqlite::JOURNAL_SIZE_LIMIT)) << id;
        queue_in_a_child(id, 1, "then");
        EXPECT_LE(fs::file_size(wal(id)), std::uintmax_t(sqlite::JOURNAL_SIZE_LIMIT)) << id;
        held.reset();
        EXPECT_EQ(spool::pending_count(id, root), 3002) << id;
    }
}
