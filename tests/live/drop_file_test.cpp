// Taking Self's drops: neither of two writers' text is lost, what a writer adds
// after the read becomes a new drop, and a taken drop is recovered only once
// its taker is gone.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/core/time.hpp"
#include "live/drop_file.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
namespace df = live::drop_file;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::write_file;

extern char** environ;

namespace {

void put(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

pid_t spawn(const char* program, const char* arg) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    return pid;
}

}  // namespace

// One writer holds the drop open while another makes it anew by its name: the
// held one waits aside, the new one is taken, then the held one gets the name.
TEST(DropFile, AWriterHoldingItWhileAnotherRecreatesItLosesNeitherText) {
    testsupport::TempDir dir;
    const fs::path drop = dir.path() / ".claude" / "t-commune.md";
    fs::create_directories(drop.parent_path());
    int held = ::open(drop.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    put(held, "a1\n");
    std::thread others([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_file(drop, "b\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        put(held, "a2\n");
    });
    auto busy = df::take(drop);
    others.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().error, std::errc::device_or_resource_busy);
    EXPECT_TRUE(busy.error().left_alone()) << busy.error().where();
    EXPECT_EQ(read_file(drop).value_or(""), "b\n");

    auto second = df::take(drop);
    ASSERT_TRUE(second) << second.error().error.message();
    EXPECT_EQ(second->text, "b\n");
    put(held, "a3\n");
    ::close(held);
    ASSERT_FALSE(df::finish(*second));
    auto first = df::take(drop);
    ASSERT_TRUE(first) << first.error().error.message();
    EXPECT_EQ(first->text, "a1\na2\na3\n");
    ASSERT_FALSE(df::finish(*first));
    EXPECT_TRUE(names_in(drop.parent_path()).empty());
}

// Where no lease told of it, a writer may add text after the read: finishing
// looks once more and makes that a new drop.
TEST(DropFile, TextAddedAfterTheReadBecomesANewDrop) {
    testsupport::TempDir dir;
    const fs::path drop = dir.path() / "t-commune.md";
    write_file(drop, "read\n");
    auto taken = df::take(drop);
    ASSERT_TRUE(taken);
    int late = ::open(taken->taken.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(late, 0);
    put(late, "late\n");
    ::close(late);
    ASSERT_FALSE(df::finish(*taken));
    EXPECT_EQ(read_file(drop).value_or(""), "late\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t-commune.md"});
}

// The taken name says who took it: a live taker (a context download at work,
// or this very process) keeps it; a gone one, or an older build's nameless
// take, leaves it to be recovered.
TEST(DropFile, ATakenDropIsRecoveredOnlyOnceItsTakerIsGone) {
    testsupport::TempDir dir;
    const fs::path claude = dir.path() / ".claude";
    fs::create_directories(claude);
    const pid_t live = spawn("/bin/sleep", "30");
    const pid_t gone = spawn("/bin/true", nullptr);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the sleeper started before its take
    const auto now = common::core::time::now_epoch_secs();
    auto taken_by = [&](pid_t pid, const char* stamp) {
        return fmt::format("t-commune.md.taken-p{}-t{}-{}", pid, now, stamp);
    };
    write_file(claude / taken_by(live, "2026-01-01T000001Z"), "held by a download");
    write_file(claude / taken_by(::getpid(), "2026-01-01T000002Z"), "held by us");
    write_file(claude / taken_by(gone, "2026-01-01T000004Z"), "its taker died");
    write_file(claude / "t-commune.md.taken-2026-01-01T000003Z", "an older build's");
    write_file(claude / "t-signoff.md.waiting-2026-01-01T000005Z", "waits for its writer");

    const auto found = df::leftovers(dir.path(), "t");
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].taken.filename(), "t-commune.md.taken-2026-01-01T000003Z");
    EXPECT_EQ(found[1].taken.filename(), taken_by(gone, "2026-01-01T000004Z"));
    EXPECT_EQ(found[2].taken.filename(), "t-signoff.md.waiting-2026-01-01T000005Z");
    EXPECT_TRUE(found[2].waiting);
    EXPECT_EQ(found[2].drop, claude / "t-signoff.md");

    // Taken again by a rename to a name of this process: it is then ours.
    auto again = df::take_leftover(found[1]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "its taker died");
    EXPECT_TRUE(again->taken.filename().string().starts_with(fmt::format("t-commune.md.taken-p{}-t", ::getpid())));
    // The download killed since, its take is recoverable too; ours never is.
    const auto now_found = df::leftovers(dir.path(), "t");
    ASSERT_EQ(now_found.size(), 3u);
    EXPECT_EQ(now_found[0].taken.filename(), taken_by(live, "2026-01-01T000001Z"));
}
