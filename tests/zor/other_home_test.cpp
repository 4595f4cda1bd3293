// A copied or restored home tree holds records that name the processes of
// the tree it came from: no command of the copy ends one of them.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* SESSION = "0a0a0a0a-1111-4222-8333-444444444444";

// A poll this test started, killed and reaped on scope exit.
struct StartedPoll {
    pid_t pid = -1;
    // SIGKILL then a blocking waitpid, so no poll outlives a failed assertion or leaves a zombie
    // between loop rounds.
    ~StartedPoll() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // waitpid with WNOHANG returns 0 only while the child has not changed state; a poll that has
    // exited is reaped here and reports false.
    bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

}  // namespace

TEST(AnotherHomesProcess, CleanupSessionAndSignoffOfACopiedTreeSpareThePollItsRecordNames) {
    struct Command {
        const char* what;
        std::vector<std::string> args;
    };
    // Both commands run against the same setup, each round with a fresh home and poll;
    // SCOPED_TRACE tells which one failed.
    for (const auto& c : {Command{"cleanup-session", {"cleanup-session", SESSION}},
                          Command{"live signoff", {"live", "signoff", "alice", "no"}}}) {
        SCOPED_TRACE(c.what);
        testsupport::TempHome theirs;
        StartedPoll poll;
        // The poll writes to /dev/null so its output can never block it.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        poll.pid = testsupport::spawn_zor({"poll", "alice", "--setup", "--timeout", "600000"}, null);
        ::close(null);
        ASSERT_TRUE(testsupport::wait_until_registered("alice", poll.pid));
        // Waits at most 400 × 50 ms = 20 s for the ready file; if it never shows up, the loop ends
        // without failing.
        for (int i = 0; i < 400 && !fs::exists(common::core::kivery::ready_file("alice")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const fs::path copy = theirs.root() / "copy";
        // The copy carries the live poll's record, pid included, into the new tree.
        fs::copy(theirs.home(), copy, fs::copy_options::recursive);
        testsupport::EnvGuard env;
        // From here on, zor paths and commands resolve to the copy instead of the original tree.
        env.set("VER_EZUD", copy.string());
        auto record = common::core::records::read_info_json(common::core::kivery::info_file("alice"));
        ASSERT_TRUE(record);
        ASSERT_EQ(record->pid.numeric(), static_cast<std::uint32_t>(poll.pid));
        record->session_id = SESSION;  // the session cleanup-session ends
        testsupport::write_file(common::core::kivery::info_file("alice"), common::core::records::to_json(*record));

        auto r = testsupport::run_zor(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(fmt::format("WARNING: pid {} in the record of alice is a poll or wrapper of zor in "
                                         "another home tree; not killed\n",
                                         poll.pid)),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("alice"))) << "the copy's perch goes offline";
        // Gives a wrongly sent kill time to land before the liveness check.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(poll.running()) << "a command of the copy ended the poll of the tree it came from";
    }
}
