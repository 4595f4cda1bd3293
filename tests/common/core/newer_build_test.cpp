// A build of zor is trusted once it ran and answered as zor: the line it must
// print is the one `zor --version` prints, and a command it has answers `--help`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/core/newer_build.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

using namespace common::core;

TEST(NewerBuild, TheBuiltZorAnswersForItsOwnVersionAndCommandsOnly) {
    const auto ours = *version::parse_version(version::BUILD_VERSION);
    const std::string zor = testsupport::zor_binary();
    EXPECT_EQ(testsupport::run_process({zor, "--version"}).out, newer_build::version_line(ours));

    const int fd = ::open(zor.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(newer_build::answers_as(zor, fd, ours));
    auto other = newer_build::answers_as(zor, fd, version::Version{9, 9, 9});
    ::close(fd);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "did not answer as zor 9.9.9: it printed \"" + std::string("zor ") +
                                 std::string(version::BUILD_VERSION) + "\\x0a\" and exited 0");

    EXPECT_TRUE(newer_build::has_command(zor, {"hook-check"}));
    auto missing = newer_build::has_command(zor, {"hook-gone"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "has no command \"hook-gone\": `--help` exited 2");
}

// One rule for every road to a newer build: a file anyone else could have
// put there or changed is never run, however well it would answer; and what
// a candidate prints reaches the refusal line escaped, never raw.
TEST(NewerBuild, OnlyAFileNoOneElseCouldChangeIsRunAndItsAnswerIsShownEscaped) {
    testsupport::TempDir dir;
    const fs::path newer = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor";
    const version::Version v{1, 10, 24};
    const fs::path exe = dir.path() / "1.10.24" / "zor";
    fs::create_directories(exe.parent_path());
    const auto ask = [&] {
        const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto answer = newer_build::answers_as(exe, fd, v);
        ::close(fd);
        return answer;
    };
    struct Case {
        const char* what;
        unsigned mode;
        std::optional<uid_t> owner;
        const char* refusal;  // nullptr: it answers
    };
    std::vector<Case> cases{
        {"ours", 0755, std::nullopt, nullptr},
        {"writable by its group", 0775, std::nullopt, "writable by others than its owner (mode 0775)"},
        {"writable by anyone", 0757, std::nullopt, "writable by others than its owner (mode 0757)"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"root's", 0755, 0, nullptr});
        cases.push_back({"another user's", 0755, 65534, "owned by another user (uid 65534)"});
    }
    for (const auto& c : cases) {
        fs::remove(exe);
        fs::copy_file(newer, exe);
        ASSERT_EQ(::chmod(exe.c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(exe.c_str(), *c.owner, *c.owner), 0);
        }
        auto answer = ask();
        if (!c.refusal) {
            EXPECT_TRUE(answer) << c.what << ": " << answer.error();
        } else {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), c.refusal) << c.what;
        }
    }

    // A terminal's escapes, a title and a carriage return in what it prints.
    fs::remove(exe);
    fs::copy_file(newer, exe);
    testsupport::EnvGuard env;
    env.set("NEWER_ZOR_VERSION", "1.10.24\x1b]0;pwned\x07\r\x1b[2K");
    auto answer = ask();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "did not answer as zor 1.10.24: it printed \"zor 1.10.24\\x1b]0;pwned\\x07\\x0d\\x1b[2K\\x0a\" and "
              "exited 0");
}
