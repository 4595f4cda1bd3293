// doctor names the temporary files that killed writers left in the home
// tree, and --fix removes them; one whose writer still runs stays.

#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

TEST(DoctorTemps, NamesWhatGoneWritersLeftAndFixRemovesItOnly) {
    testsupport::TempHome home;
    // The child exits at once and waitpid reaps it, so its pid names a writer that is gone.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string token = std::to_string(common::core::time::now_epoch_secs() * 1000000000LL) + "-";
    const fs::path perch = common::core::kivery::perch_dir("ann");
    const fs::path agent = common::core::kivery::agent_worktree_path("ann");
    // One leftover in each of four directories, so each directory gets its own row counting 1
    // file.
    const fs::path gone[] = {
        common::core::kivery::ver_ezud() / ("perch-index." + token + std::to_string(ended) + ".tmp"),
        common::core::kivery::pulse_dir() / ("ann.json." + token + std::to_string(ended) + ".tmp"),
        perch / ("info.json." + token + std::to_string(ended) + ".tmp"),
        agent / ("live_context.md." + token + std::to_string(ended) + ".tmp"),
    };
    // This test runs: its file is a write in progress.
    const fs::path running = perch / ("info.json." + token + std::to_string(::getpid()) + ".tmp");
    for (const auto& file : gone)
        testsupport::write_file(file, "cut short");
    // Sits in the same directory as a gone writer's file, yet it must neither be counted nor
    // removed.
    testsupport::write_file(running, "in progress");

    auto look = testsupport::run_zor({"doctor"});
    for (const auto& file : gone) {
        EXPECT_NE(look.out.find("WARN temp: 1 temporary file(s) left by writers that are gone in " +
                                file.parent_path().string() + " (run --fix to remove them)"),
                  std::string::npos)
            << look.out;
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    auto fix = testsupport::run_zor({"doctor", "--fix"});
    for (const auto& file : gone) {
        EXPECT_NE(fix.out.find("PASS temp: removed 1 temporary file(s) in " + file.parent_path().string()),
                  std::string::npos)
            << fix.out;
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(fs::exists(running));
    // After --fix, plain doctor finds no temporary file left to warn about.
    EXPECT_EQ(testsupport::run_zor({"doctor"}).out.find("WARN temp:"), std::string::npos);
}
