/*
 * Tests that the zandro wrapper is found only at bin/zandro under the test's home, and that
 * frame_message puts a fixed header line in front of a body it leaves exactly as given.
 */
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
    // The error message names the full expected path under the temporary home, so a failed lookup
    // shows where the file was looked for.
    EXPECT_EQ(missing.error().message, "zandro not found at " + (home.home() / "bin/zandro").string());
    EXPECT_TRUE(fs::is_directory(home.home() / "bin"));

    // An empty file is enough here, so the lookup is expected to depend on the path existing, not
    // on what the file holds.
    testsupport::write_file(home.home() / "bin/zandro", "");
    auto found = Zandro::create();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path(), home.home() / "bin/zandro");
}

TEST(Zandro, FrameMessageHeadsTheBodyUnchanged) {
    EXPECT_EQ(frame_message("agent-7", "hello world"), "--- [INCOMING] message from agent-7 ---\nhello world");
    // An empty sender and an empty body still give the whole header and its line feed, with
    // nothing trimmed.
    EXPECT_EQ(frame_message("", ""), "--- [INCOMING] message from  ---\n");
    EXPECT_EQ(frame_message("a", "x\n<y>&"), "--- [INCOMING] message from a ---\nx\n<y>&");  // no escaping, no line feed added
}
