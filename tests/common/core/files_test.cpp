#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::core::files;

TEST(Files, ReadsWholeFilesAndRefusesLinksAndOddFiles) {
    testsupport::TempDir dir;
    auto f = dir.path() / "a.txt";
    testsupport::write_file(f, std::string("x\0y", 3));
    EXPECT_EQ(read_file(f), std::string("x\0y", 3));
    EXPECT_TRUE(is_own_regular_file(f));
    EXPECT_EQ(read_own_regular_file(f), std::string("x\0y", 3));

    // A planted link or FIFO is refused by every reader, and the FIFO (no
    // writer) does not hang the read.
    auto link = dir.path() / "link.txt";
    fs::create_symlink(f, link);
    EXPECT_FALSE(read_file(link).has_value());
    EXPECT_FALSE(is_own_regular_file(link));
    EXPECT_FALSE(read_own_regular_file(link).has_value());

    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_file(fifo).has_value());
    EXPECT_FALSE(is_own_regular_file(fifo));
    EXPECT_FALSE(read_own_regular_file(fifo).has_value());
    EXPECT_FALSE(open_regular_file(fifo).has_value());

    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    EXPECT_FALSE(is_own_regular_file(dir.path()));
}

// A private read takes a file only while no one but its owner may read or
// write it; the other readers don't look at the mode.
TEST(Files, PrivateReadRefusesAFileOthersMayUse) {
    testsupport::TempDir dir;
    auto f = dir.path() / "p.txt";
    testsupport::write_file(f, "x");
    for (unsigned mode : {0600u, 0400u, 0640u, 0604u, 0620u, 0602u}) {
        ::chmod(f.c_str(), mode);
        auto got = read_private_file(f);
        if ((mode & 077) == 0) {
            EXPECT_EQ(got, "x") << std::oct << mode;
        } else {
            ASSERT_FALSE(got) << std::oct << mode;
            EXPECT_EQ(got.error(), std::errc::operation_not_permitted);
            EXPECT_EQ(read_own_regular_file(f), "x");
        }
    }
}

TEST(Files, ReadFailuresCarryTheSystemsError) {
    testsupport::TempDir dir;
    auto f = dir.path() / "a.txt";
    testsupport::write_file(f, "x");
    auto link = dir.path() / "link.txt";
    fs::create_symlink(f, link);
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::expected<std::string, std::error_code> got;
        std::errc want;
    };
    const Case cases[] = {
        {read_file(dir.path() / "missing"), std::errc::no_such_file_or_directory},
        {read_file(dir.path()), std::errc::invalid_argument},
        {read_file(f / "below-a-file"), std::errc::not_a_directory},
        {read_file(link), std::errc::too_many_symbolic_link_levels},
        {read_file(fifo), std::errc::invalid_argument},
        {read_own_regular_file(link), std::errc::too_many_symbolic_link_levels},
        {read_own_regular_file(fifo), std::errc::invalid_argument},
        {read_own_regular_file(dir.path()), std::errc::invalid_argument},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_FALSE(cases[i].got.has_value()) << i;
        EXPECT_EQ(cases[i].got.error(), std::make_error_code(cases[i].want)) << i << ": " << cases[i].got.error().message();
    }
}

TEST(Files, PrivateWritesRefuseLinksAndFifosWithoutWaiting) {
    testsupport::TempDir dir;
    auto f = dir.path() / "a.txt";
    EXPECT_FALSE(write_private_file(f, "one\n", WriteMode::Append));
    EXPECT_FALSE(write_private_file(f, "two\n", WriteMode::Append));
    EXPECT_EQ(read_file(f), "one\ntwo\n");
    EXPECT_FALSE(write_private_file(f, "three", WriteMode::Truncate));
    EXPECT_EQ(read_file(f), "three");

    auto link = dir.path() / "link.txt";
    fs::create_symlink(f, link);
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {link, fifo, dir.path()})
        for (auto mode : {WriteMode::Append, WriteMode::Truncate})
            EXPECT_TRUE(write_private_file(p, "x", mode)) << p;
    EXPECT_EQ(read_file(f), "three");
}

// A bounded read is refused by the file's size before a byte is read: a
// sparse gigabyte costs nothing.
TEST(Files, BoundedReadRefusesALargerFile) {
    testsupport::TempDir dir;
    auto f = dir.path() / "big";
    testsupport::write_file(f, "12345");
    EXPECT_EQ(read_file(f, 5), "12345");
    EXPECT_EQ(read_own_regular_file(f, 5), "12345");
    EXPECT_EQ(read_file(f, 4).error(), std::errc::file_too_large);
    fs::resize_file(f, std::uintmax_t(1) << 30);
    EXPECT_EQ(read_file(f, 4096).error(), std::errc::file_too_large);
    EXPECT_EQ(read_own_regular_file(f, 4096).error(), std::errc::file_too_large);
}

TEST(Files, AppendedLinesNeverJoinTheLastOne) {
    testsupport::TempDir dir;
    auto f = dir.path() / "env";
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"", "x=1\n"}, {"a=1", "a=1\nx=1\n"}, {"a=1\n", "a=1\nx=1\n"}}) {
        fs::remove(f);
        if (!before.empty())
            testsupport::write_file(f, before);
        EXPECT_FALSE(write_private_file(f, "x=1\n", WriteMode::AppendLine)) << before;
        EXPECT_EQ(read_file(f), after) << before;
    }
}

// Whole: a new file renamed over the old one, with its mode; what the rename
// would change otherwise (a link, another name of the file, a read-only mode)
// is refused and left as it is.
TEST(Files, ReplaceWholeKeepsTheModeOrLeavesTheFileAlone) {
    testsupport::TempDir dir;
    auto f = dir.path() / "settings.json";
    testsupport::write_file(f, "old text, longer than the new");
    ::chmod(f.c_str(), 0640);
    EXPECT_FALSE(replace_whole(f, "new"));
    EXPECT_EQ(read_file(f), "new");
    struct stat after{};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto link = dir.path() / "link.json";
    fs::create_symlink(f, link);
    EXPECT_EQ(replace_whole(link, "x"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(replace_whole(dir.path() / "missing", "x"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    fs::create_hard_link(f, dir.path() / "other");
    EXPECT_EQ(replace_whole(f, "x"), std::errc::too_many_links);
    fs::remove(dir.path() / "other");
    ::chmod(f.c_str(), 0440);
    EXPECT_EQ(replace_whole(f, "x"), std::errc::permission_denied);
    EXPECT_EQ(read_file(f), "new");
}

using testsupport::names_in;

// Taken, then read: the file is renamed aside before a byte is read, by its
// directory's descriptor; what is no regular file of ours stays where it is.
TEST(Files, TakeRenamesAsideBeforeItReads) {
    testsupport::TempDir dir;
    const auto f = dir.path() / "d.md";
    testsupport::write_file(f, "text");
    struct timespec times[2] = {{1778832000, 0}, {1778832000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    auto taken = take_own_file(f, "taken");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data, "text");
    EXPECT_EQ(taken->mtime, 1778832000);
    EXPECT_EQ(taken->path.parent_path(), dir.path());
    EXPECT_TRUE(taken->path.filename().string().starts_with("d.md.taken-")) << taken->path;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{taken->path.filename().string()});
    fs::remove(taken->path);

    const auto target = dir.path() / "target";
    testsupport::write_file(target, "not for the taker");
    fs::create_symlink(target, dir.path() / "link.md");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.md").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "real");
    testsupport::write_file(dir.path() / "real" / "d.md", "behind a link");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    struct Case {
        fs::path path;
        std::errc error;
    };
    const Case cases[] = {
        {dir.path() / "link.md", std::errc::too_many_symbolic_link_levels},
        {dir.path() / "fifo.md", std::errc::invalid_argument},
        {dir.path() / "missing.md", std::errc::no_such_file_or_directory},
        {dir.path() / "linked" / "d.md", std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        auto refused = take_own_file(c.path, "taken");
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().error, c.error) << c.path << ": " << refused.error().error.message();
        EXPECT_TRUE(refused.error().taken.empty());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo.md", "link.md", "linked", "real", "target"}));
    EXPECT_EQ(names_in(dir.path() / "real"), std::vector<std::string>{"d.md"});
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        EXPECT_EQ(take_own_file(target, "taken").error().error, std::errc::operation_not_permitted);
        EXPECT_TRUE(fs::exists(target));
    }
}

// A writer that opened the file before it was taken writes on into it: the
// take reads once that writer closed, and gives the file back to its name
// when the writer keeps it open.
TEST(Files, TakeWaitsForAWriterThatStillHoldsTheFile) {
    testsupport::TempDir dir;
    const auto f = dir.path() / "d.md";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first ", 6), 6);
    std::thread writer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!::write(fd, "second", 6);
        ::close(fd);
    });
    auto taken = take_own_file(f, "taken");
    writer.join();
    ASSERT_TRUE(taken) << taken.error().error.message();
    EXPECT_EQ(taken->data, "first second");
    fs::remove(taken->path);

    fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(fd, "still writing", 13), 13);
    auto busy = take_own_file(f, "taken");
    ::close(fd);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().error, std::errc::device_or_resource_busy);
    // Left taken and unread: where it goes is its user's choice.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{busy.error().taken.filename().string()});
    EXPECT_EQ(read_file(busy.error().taken), "still writing");
}

// Where no lease is granted (NFS), the file must lie unchanged a while: lines
// a writer appends during the wait are read, one that never stops is refused.
TEST(Files, TakeWithoutLeasesWaitsUntilTheFileLiesStill) {
    struct NoLeases {
        NoLeases() { common::core::files::refuse_leases_for_testing(true); }
        ~NoLeases() { common::core::files::refuse_leases_for_testing(false); }
    } no_leases;
    testsupport::TempDir dir;
    const auto f = dir.path() / "d.md";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    std::thread slow([fd] {
        for (int i = 0; i < 10; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            (void)!::write(fd, line.data(), line.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 10; ++i)
        expected += "line " + std::to_string(i) + "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto taken = take_own_file(f, "taken");  // the writer still holds it open, and writes on
    slow.join();
    ASSERT_TRUE(taken) << taken.error().error.message();
    EXPECT_EQ(taken->data, expected);
    fs::remove(taken->path);

    ::close(fd);
    fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread endless([fd, &stop] {
        while (!stop) {
            (void)!::write(fd, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto busy = take_own_file(f, "taken");
    stop = true;
    endless.join();
    ::close(fd);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().error, std::errc::device_or_resource_busy);
}

// An append that fails midway (here a file-size limit; a full disk fails the
// same way) is cut off again: the file is as it was, with no part line for
// its reader or the next append to meet. Tried at every point of the text.
TEST(Files, AFailedAppendLeavesTheFileAsItWas) {
    testsupport::TempDir dir;
    const std::string text = "export ZOR=\"/opt/zoz/1.10.24/zor\"\nexport LIVE=\"/opt/zoz/1.10.24/zor live\"\n";
    for (const auto mode : {WriteMode::Append, WriteMode::AppendLine}) {
        for (const std::string before : {"export OTHER=\"1\"\n", "export OTHER=\"1\""}) {
            for (std::size_t room = 0; room < text.size(); ++room) {
                const fs::path f = dir.path() / "env";
                testsupport::write_file(f, before);
                std::error_code err;
                {
                    testsupport::FileSizeLimit limit(before.size() + room);
                    err = write_private_file(f, text, mode);
                }
                EXPECT_EQ(err, std::errc::file_too_large) << room;
                EXPECT_EQ(testsupport::read_file(f), before) << "room for " << room << " bytes";
            }
        }
    }
}

// A replacement made from a read is not put in place over a save made since:
// the file, its size or its times tell it, and the save stays as it was.
TEST(Files, AReplacementLeavesASaveMadeSinceTheReadItWasMadeFrom) {
    testsupport::TempDir dir;
    const fs::path f = dir.path() / "settings.json";
    struct Case {
        const char* what;
        void (*save)(const fs::path&);
    };
    const Case cases[] = {
        {"in place, same size", [](const fs::path& p) { testsupport::write_file(p, "{\"a\":2}"); }},
        {"in place, longer", [](const fs::path& p) { testsupport::write_file(p, "{\"a\":22}"); }},
        {"by rename",
         [](const fs::path& p) {
             testsupport::write_file(p.string() + "~", "{\"a\":2}");
             fs::rename(p.string() + "~", p);
         }},
        {"mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); }},
    };
    for (const auto& c : cases) {
        testsupport::write_file(f, "{\"a\":1}");
        ::chmod(f.c_str(), 0644);
        // A save in the clock tick of the first write could look the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto read = read_stamped(f, 1024);
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(read->text, "{\"a\":1}");
        c.save(f);
        const std::string saved = *testsupport::read_file(f);
        EXPECT_EQ(replace_whole(f, "{\"a\":1,\"b\":0}", read->stamp), std::error_code(ESTALE, std::generic_category())) << c.what;
        EXPECT_EQ(testsupport::read_file(f), saved) << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.what;
    }
    // Unchanged since the read: replaced.
    testsupport::write_file(f, "{\"a\":1}");
    auto read = read_stamped(f, 1024);
    ASSERT_TRUE(read);
    EXPECT_FALSE(replace_whole(f, "{\"a\":3}", read->stamp));
    EXPECT_EQ(testsupport::read_file(f), "{\"a\":3}");
}
