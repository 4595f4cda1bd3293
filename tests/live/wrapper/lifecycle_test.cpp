// The wrapper log, its blocks, the instant/epoch conversion and the child
// facts (working directory, fed input) the CLI runs rely on.
#include <chrono>
#include <climits>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/spawn.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::lifecycle;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::read_file;
using testsupport::TempDir;

TEST(WrapperLog, LinesCarryTheLocalTimeOfDayAndAppend) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 4;
    tm.tm_mday = 16;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // tm_isdst = -1 lets mktime decide itself whether daylight saving applies, so the round trip
    // back to 14:03:07 does not depend on the test guessing the zone's rule; a match shows the
    // line is stamped in local time.
    tm.tm_isdst = -1;
    EXPECT_EQ(format_log_line(std::mktime(&tm), "poll iteration 1 starting"), "[14:03:07] poll iteration 1 starting\n");

    TempDir dir;
    const auto log = dir.path() / "w.log";
    // Both calls target the same file, and the regex below requires "one" before "two", so a
    // second call must append rather than replace.
    append_log_line(log, "one");
    append_log_line(log, "two");
    const std::regex two_lines(R"(\[\d\d:\d\d:\d\d\] one\n\[\d\d:\d\d:\d\d\] two\n)");
    EXPECT_TRUE(std::regex_match(read_file(log).value_or(""), two_lines)) << *read_file(log);
    // Masking with perms::all ignores the special bits: the log is created readable and writable
    // by its owner only.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Appending under a directory that does not exist neither throws nor creates the directory;
    // the line is simply lost.
    append_log_line(dir.path() / "missing" / "w.log", "lost");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(WrapperLog, BlocksPrefixEachBodyLineAndMarkBlankBodies) {
    TempDir dir;
    const auto log = dir.path() / "w.log";
    // CRLF bodies are split per line with the \r dropped and no empty line for the trailing break,
    // so "a\r\nb\r\n" gives two ">>>  " lines.
    append_log_block(log, "[H]", "a\r\nb\r\n");
    // A body of nothing but spaces, tabs and newlines is written as a single "(empty)" line.
    append_log_block(log, "[E]", " \n\n\t");
    const std::regex expected(R"(\[\d\d:\d\d:\d\d\] \[H\]\n>>>  a\n>>>  b\n\[\d\d:\d\d:\d\d\] \[E\]\n>>>  \(empty\)\n)");
    EXPECT_TRUE(std::regex_match(read_file(log).value_or(""), expected)) << *read_file(log);
}

TEST(WrapperClock, EpochsAndInstantsConvertWithinASecond) {
    // Steady-clock points can fall either side of each other, so the distance is taken in
    // whichever order is non-negative.
    auto near = [](steady_clock::time_point a, steady_clock::time_point b, seconds within) {
        return (a > b ? a - b : b - a) <= within;
    };
    const auto now = steady_clock::now();
    // The epoch is whole seconds, so a round trip can lose up to a second each way.
    EXPECT_TRUE(near(epoch_to_instant(instant_to_epoch(now)), now, seconds(2)));
    // An epoch far in the future maps to now, and so does LLONG_MIN.
    EXPECT_TRUE(near(epoch_to_instant(9999999999), steady_clock::now(), seconds(1)));
    EXPECT_TRUE(near(epoch_to_instant(LLONG_MIN), steady_clock::now(), seconds(1)));
    // A past epoch keeps its offset: an hour ago stays an hour ago.
    EXPECT_TRUE(near(epoch_to_instant(common::core::time::now_epoch_secs() - 3600), steady_clock::now() - seconds(3600), seconds(2)));
    // The other direction mirrors it: a future instant reports the current epoch, a past instant
    // keeps its distance.
    EXPECT_LE(std::abs(instant_to_epoch(now + seconds(500)) - common::core::time::now_epoch_secs()), 1) << "a future instant is now";
    EXPECT_LE(std::abs(instant_to_epoch(now - seconds(7200)) - (common::core::time::now_epoch_secs() - 7200)), 1);
}

TEST(WrapperChild, RunsInTheGivenDirectoryAndReportsInputItCouldNotFeed) {
    TempDir dir;
    common::core::spawn::ChildSpec pwd;
    pwd.program = "pwd";
    pwd.cwd = dir.path().string();
    auto r = common::core::spawn::spawn_capture_no_inherit(pwd);
    ASSERT_TRUE(r);
    // pwd prints the resolved path, so the temp directory is canonicalised before comparing.
    EXPECT_EQ(r->stdout, fs::canonical(dir.path()).string() + "\n");

    // `true` reads nothing: most of 8 MiB can never be fed.
    common::core::spawn::ChildSpec deaf;
    deaf.program = "true";
    // `true` exits without reading, so most of the 8 MiB cannot be written: the exit code still
    // reads 0 while input_error is set.
    deaf.input = std::string(8 << 20, 'x');
    auto d = common::core::spawn::spawn_capture_no_inherit(deaf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->exit_code, 0);
    EXPECT_NE(d->input_error, 0);

    common::core::spawn::ChildSpec cat;
    cat.program = "cat";
    cat.input = "fed whole";
    auto c = common::core::spawn::spawn_capture_no_inherit(cat);
    ASSERT_TRUE(c);
    // cat echoes its whole input, with no newline added, and no write failed.
    EXPECT_EQ(c->stdout, "fed whole");
    EXPECT_EQ(c->input_error, 0);
}

// Only an envelope of zor's own that no poll handed out counts: an agent's
// text that quotes one, or one already handed out, does not.
TEST(SignoffWaiting, CountsOnlyZorsOwnEnvelopeStillQueued) {
    testsupport::TempHome h;
    namespace spool = common::msg::spool;
    using common::msg::protocol::Origin;
    const fs::path root = common::core::kivery::kivery_dir();
    // Both spooled copies carry this same text; only the origin and sender tell them apart.
    const std::string envelope = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
    EXPECT_FALSE(signoff_waiting("t-psyche"));
    // From bob with Origin::Agent: the envelope text alone is not enough.
    ASSERT_TRUE(spool::spool_message("t-psyche", "bob", envelope, root, Origin::Agent));
    EXPECT_FALSE(signoff_waiting("t-psyche"));
    // Empty sender and Origin::Zor: this copy counts.
    ASSERT_TRUE(spool::spool_message("t-psyche", "", envelope, root, Origin::Zor));
    EXPECT_TRUE(signoff_waiting("t-psyche"));
    auto rows = spool::peek_all("t-psyche", root);
    ASSERT_TRUE(rows && rows->size() == 2);
    // Marking only the last row, zor's own, delivered makes it stop counting, though the agent's
    // copy is still queued.
    ASSERT_TRUE(spool::mark_delivered("t-psyche", {rows->back().id}, root));
    EXPECT_FALSE(signoff_waiting("t-psyche"));
}
