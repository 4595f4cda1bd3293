/*
 * Tests for atomic_write_string and the commune cursor. A write must replace the file whole with
 * mode 0600 and leave no temporary file, whether it succeeds or fails. Concurrent writers must
 * never show a reader a mixed file, and a symlink or hard link planted at a temporary name must
 * never be written through. A write removes leftover temporaries of the same target only under the
 * conditions the last test lists. write_last_commune_epoch writes decimal text, and only into a
 * perch directory that already exists.
 */
#include <ctime>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/time.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::core::kivery;

namespace {
// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. If stat fails, the expectation reports it and the zero-initialised struct yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicWrite, ReplacesWholeFilesPrivatelyWithoutLeftovers) {
    testsupport::TempDir dir;
    auto target = dir.path() / "cursor";
    ASSERT_TRUE(atomic_write_string(target, "123"));
    EXPECT_EQ(testsupport::read_file(target), "123");
    ASSERT_TRUE(atomic_write_string(target, "456"));
    EXPECT_EQ(testsupport::read_file(target), "456");
    // The plain "<name>.tmp" name is not left behind after a successful replace.
    EXPECT_FALSE(fs::exists(dir.path() / "cursor.tmp"));
    EXPECT_EQ(mode_of(target), 0600u);

    // A leftover temporary file with loose permissions does not leak them.
    auto loose = dir.path() / "other";
    // A stale other.tmp with mode 0666 sits beside the target, yet the result is still 0600.
    testsupport::write_file(dir.path() / "other.tmp", "stale");
    ::chmod((dir.path() / "other.tmp").c_str(), 0666);
    ASSERT_TRUE(atomic_write_string(loose, ""));
    EXPECT_EQ(testsupport::read_file(loose), "");
    EXPECT_EQ(mode_of(loose), 0600u);
}

TEST(AtomicWrite, FailuresKeepTheTargetAndLeaveNoTemporaryFile) {
    testsupport::TempDir dir;
    auto missing = dir.path() / "nodir" / "file";
    auto r = atomic_write_string(missing, "x");
    ASSERT_FALSE(r);
    // The write fails when the parent directory is missing, and it creates neither the file nor
    // the directory.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(dir.path() / "nodir"));

    // Rename onto a non-empty directory fails after the write.
    auto busy = dir.path() / "busy";
    testsupport::write_file(busy / "inside", "keep");
    ASSERT_FALSE(atomic_write_string(busy, "x"));
    EXPECT_EQ(testsupport::read_file(busy / "inside"), "keep");
    // The failed rename leaves no busy.tmp behind.
    EXPECT_FALSE(fs::exists(dir.path() / "busy.tmp"));
}

TEST(AtomicWrite, ConcurrentWritersNeverExposeAMixedFile) {
    testsupport::TempDir dir;
    auto target = dir.path() / "roster.json";
    // A 256 KiB body makes each write last longer, giving the reader more chances to catch a
    // partial file.
    constexpr std::size_t kSize = 256 * 1024;
    ASSERT_TRUE(atomic_write_string(target, std::string(kSize, 'a')));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // Four writers each replace the file 40 times. Every failed write, and every read that is not
    // kSize copies of one character, adds to failures.
    for (char c : {'b', 'c', 'd', 'e'})
        writers.emplace_back([&, c] {
            std::string body(kSize, c);
            for (int i = 0; i < 40; ++i)
                if (!atomic_write_string(target, body))
                    ++failures;
        });
    std::thread reader([&] {
        while (!done) {
            auto text = testsupport::read_file(target);
            // The size check runs first, so (*text)[0] is read only when text is kSize bytes long.
            if (!text || text->size() != kSize || text->find_first_not_of((*text)[0]) != std::string::npos)
                ++failures;
        }
    });
    for (auto& w : writers)
        w.join();
    // done is set only after every writer has joined, so the reader keeps checking until the last
    // write ends.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
}

TEST(CommuneCursor, WritesDecimalEpochIntoAnExistingPerchOnly) {
    testsupport::TempHome home;
    fs::create_directories(perch_dir("alpha"));
    write_last_commune_epoch("alpha", 1713600000);
    EXPECT_EQ(testsupport::read_file(last_commune_epoch_path("alpha")), "1713600000");
    // Negative epochs are written with their sign, e.g. -5 becomes "-5".
    write_last_commune_epoch("alpha", -5);
    EXPECT_EQ(testsupport::read_file(last_commune_epoch_path("alpha")), "-5");

    // "ghost" has no perch directory, so the write creates nothing under kivery.
    write_last_commune_epoch("ghost", 1);
    EXPECT_FALSE(fs::exists(home.home() / "kivery" / "ghost"));

    auto before = static_cast<std::int64_t>(std::time(nullptr));
    write_last_commune_epoch_now("alpha");
    auto text = testsupport::read_file(last_commune_epoch_path("alpha"));
    ASSERT_TRUE(text);
    auto value = std::stoll(*text);
    EXPECT_GE(value, before);
    // The value written "now" must fall between before and before + 60 seconds.
    EXPECT_LE(value, before + 60);
    EXPECT_GE(common::core::time::now_epoch_secs(), before);
}

// A name planted where a writer might put its temporary file (a link out of
// the tree, a hard link to another file) is never written through.
TEST(AtomicWrite, NamesPlantedForTheTemporaryFileAreNeverWrittenThrough) {
    testsupport::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    testsupport::write_file(outside, "precious");
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    struct Plant {
        const char* name;
        void (*make)(const fs::path& outside, const fs::path& at);
    };
    const Plant plants[] = {
        {"symlink", [](const fs::path& o, const fs::path& at) { fs::create_symlink(o, at); }},
        {"hardlink", [](const fs::path& o, const fs::path& at) { fs::create_hard_link(o, at); }},
    };
    for (const auto& p : plants) {
        const fs::path target = tree / p.name;
        // The link is planted at "<target>.tmp". Afterwards the target must read "new" and the
        // outside file must still read "precious".
        p.make(outside, tree / (std::string(p.name) + ".tmp"));
        ASSERT_TRUE(atomic_write_string(target, "new")) << p.name;
        EXPECT_EQ(testsupport::read_file(target), "new") << p.name;
        EXPECT_EQ(testsupport::read_file(outside), "precious") << p.name;
    }
}

// What a writer killed mid-write left beside a file goes at the next write of
// that file, once its writer is gone; a writer that still runs keeps its own.
TEST(AtomicWrite, TheNextWriteOfAFileRemovesTheTemporaryFilesOfGoneWritersOnly) {
    testsupport::TempDir dir;
    testsupport::SleepingChild running;
    testsupport::SleepingChild ended;
    ended.end();
    // ns gives nanoseconds since the epoch for secs_ago seconds back, plus 5. With a now of 1000
    // and secs_ago 0, that is "1000000000005".
    const auto ns = [](std::int64_t secs_ago) {
        return std::to_string((common::core::time::now_epoch_secs() - secs_ago) * 1000000000LL + 5);
    };
    // temp builds names of the form "<target>.<ns>-<pid>.tmp".
    const auto temp = [&](const std::string& target, const std::string& when, pid_t pid) {
        return target + "." + when + "-" + std::to_string(pid) + ".tmp";
    };
    const std::vector<std::string> gone{
        temp("perch-index", ns(0), ended.pid()),
        temp("perch-index", ns(3600), running.pid()),  // the pid is another's since
    };
    // Kept: a running writer's or this process's file, another target's file, names without a
    // valid token, a token with a leading zero, and a token three days old.
    const std::vector<std::string> kept{
        temp("perch-index", ns(0), running.pid()),  // its writer runs
        temp("perch-index", ns(0), ::getpid()),
        temp("other", ns(0), ended.pid()),  // another file's: left to its own writer
        "perch-index.not-a-token.tmp",
        "perch-index.tmp",
        // The user's own copies: their names give no time they were made at.
        "perch-index.20251216-1830.tmp",
        temp("perch-index", "0" + ns(0), ended.pid()),
        temp("perch-index", ns(3 * 24 * 3600), ended.pid()),
    };
    for (const auto& name : gone)
        testsupport::write_file(dir.path() / name, "cut short");
    for (const auto& name : kept)
        testsupport::write_file(dir.path() / name, "kept");
    // A link by such a name is no file of ours.
    const std::string link = temp("perch-index", ns(0), ended.pid() + 1000000);
    fs::create_symlink(dir.path() / "other" / "nowhere", dir.path() / link);

    ASSERT_TRUE(atomic_write_string(dir.path() / "perch-index", "index"));
    for (const auto& name : gone)
        EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir.path() / link));
    auto open = common::core::no_follow::Dir::open(dir.path());
    ASSERT_TRUE(open);
    // After the write, leftover_temps finds only kept[2]: the gone writer's temporary that belongs
    // to the other target.
    EXPECT_EQ(leftover_temps(*open), std::vector<std::string>{kept[2]});
}
