#include <gtest/gtest.h>

#include <filesystem>

#include "live/wrapper/zandro.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::zandro;

TEST(Zandro, LocatorNeedsTheExecutableInBin) {
    testsupport::TempHome home;
    auto missing = Zandro::create();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().message, "zandro not found at " + (home.home() / "bin/zandro").string());
    EXPECT_TRUE(fs::is_directory(home.home() / "bin"));

    testsupport::write_file(home.home() / "bin/zandro", "");
    auto found = Zandro::create();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path(), home.home() / "bin/zandro");
}
