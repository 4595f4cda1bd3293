/*
 * Checks the scoped guards and run_process. EnvGuard must restore values after repeated sets and
 * also after a fatal assertion inside the guarded scope. TempHome must give a fresh tree and
 * working directory and remove both afterwards. run_process must capture both streams and the exit
 * code.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {
// With a fallback such as "-", a test can tell an unset variable apart from one set to the empty
// string.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}
}  // namespace

TEST(EnvGuard, RestoresSetAndUnsetValues) {
    ::setenv("ZOR_T_KEEP", "before", 1);
    ::unsetenv("ZOR_T_NEW");
    {
        EnvGuard g;
        // KEEP is set twice, so the restore must reach the first saved value, "before", not
        // "during".
        g.set("ZOR_T_KEEP", "during").set("ZOR_T_KEEP", "again").set("ZOR_T_NEW", "x");
        EXPECT_EQ(env_or("ZOR_T_KEEP", "-"), "again");
        EXPECT_EQ(env_or("ZOR_T_NEW", "-"), "x");
    }
    EXPECT_EQ(env_or("ZOR_T_KEEP", "-"), "before");
    EXPECT_EQ(env_or("ZOR_T_NEW", "-"), "-");
    ::unsetenv("ZOR_T_KEEP");
}

// A failing assertion inside the guarded scope must still restore everything.
TEST(EnvGuard, RestoresWhenTheGuardedTestFails) {
    ::setenv("ZOR_T_FAIL", "orig", 1);
    const auto cwd = fs::current_path();
    // ASSERT_TRUE(false) returns out of the block, which still runs the destructors of g and home.
    // The checks below prove that this path restores the variable and the working directory.
    EXPECT_FATAL_FAILURE(
        {
            TempHome home;
            EnvGuard g;
            g.set("ZOR_T_FAIL", "changed");
            ASSERT_TRUE(false) << "deliberate";
        },
        "deliberate");
    EXPECT_EQ(env_or("ZOR_T_FAIL", "-"), "orig");
    EXPECT_EQ(fs::current_path(), cwd);
    ::unsetenv("ZOR_T_FAIL");
}

TEST(TempHome, GivesEachTestItsOwnTree) {
    const auto cwd = fs::current_path();
    fs::path root;
    {
        TempHome h;
        root = h.root();
        EXPECT_EQ(env_or("VER_EZUD", ""), h.home().string());
        EXPECT_EQ(env_or("HOME", ""), h.user().string());
        EXPECT_EQ(fs::current_path(), h.work());
        EXPECT_TRUE(fs::is_directory(h.home()));
    }
    EXPECT_EQ(fs::current_path(), cwd);
    // The tree is gone once TempHome's TempDir destructor has run.
    EXPECT_FALSE(fs::exists(root));
}

TEST(RunProcess, CapturesStreamsAndExitCode) {
    // cat copies "hello" without adding a line feed, echo adds one on stderr, and exit 3 becomes
    // exit_code.
    auto r = run_process({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, {.stdin_text = "hello"});
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.exit_code, 3);
}
