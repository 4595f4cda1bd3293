#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
