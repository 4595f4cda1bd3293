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

    auto link = dir.path() / "link.txt";
    fs::create_symlink(f, link);
    EXPECT_TRUE(read_file(link).has_value());
    EXPECT_FALSE(is_own_regular_file(link));
    EXPECT_FALSE(read_own_regular_file(link).has_value());

    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(is_own_regular_file(fifo));
    EXPECT_FALSE(read_own_regular_file(fifo).has_value());

    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    EXPECT_FALSE(is_own_regular_file(dir.path()));
}
