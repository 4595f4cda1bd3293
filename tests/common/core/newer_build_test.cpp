// A build of zor is trusted once it ran and answered as zor: the line it must
// print is the one `zor --version` prints, and a command it has answers `--help`.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/newer_build.hpp"
#include "support/run.hpp"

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
                                 std::string(version::BUILD_VERSION) + "\\n\" and exited 0");

    EXPECT_TRUE(newer_build::has_command(zor, {"hook-check"}));
    auto missing = newer_build::has_command(zor, {"hook-gone"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "has no command \"hook-gone\": `--help` exited 2");
}
