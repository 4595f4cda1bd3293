// The one reader of each /proc fact of a process, and the handle that
// signals only the process it was opened on.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/spawn_mark.hpp"
#include "support/child.hpp"

namespace process = platform::process;

namespace {

// `sleep 60` with `entries` as its whole environment; killed and reaped when
// it goes.
struct SleeperWithEnvironment {
    pid_t pid = -1;
    explicit SleeperWithEnvironment(std::vector<std::string> entries) {
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            ::execve("/bin/sleep", argv, envp.data());
            ::_exit(127);
        }
    }
    ~SleeperWithEnvironment() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

// A name may hold blanks and parentheses: one written to look like the
// fields that follow it (a zombie whose parent is init) moves none of them.
TEST(ProcessStat, ANameShapedLikeTheFieldsMovesNoneOfThem) {
    const char* forged = "x) Z 1 1 1 1";
    testsupport::SleepingChild child(forged);
    process::Stat st;
    ASSERT_TRUE(process::read_stat(child.pid(), st));
    EXPECT_NE(st.state, 'Z');
    EXPECT_EQ(st.parent, ::getpid());
    EXPECT_EQ(st.group, ::getpgrp());
    EXPECT_EQ(st.session, ::getsid(0));
    EXPECT_TRUE(st.start_ticks);
    EXPECT_STREQ(st.name, forged);
    EXPECT_TRUE(process::probe_alive(child.pid()));
    const auto entry = process::read_entry(child.pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, forged);
    EXPECT_EQ(entry->parent, process::current_pid());

    // Our own line shows where our argument and environment areas lie.
    process::Stat own;
    ASSERT_TRUE(process::read_own_stat(own));
    EXPECT_GT(own.arg_end, own.arg_start);
    EXPECT_GT(own.env_end, own.env_start);
    EXPECT_NE(own.arg_start, 0u);
    EXPECT_FALSE(process::read_stat(0, st));
}

// An environment is read whole, far past any read buffer, so a mark at its
// end is found; the first entry of a name is its value, as getenv() gives it.
TEST(ProcessEnvironment, ReadWholeAndTheFirstEntryOfANameCounts) {
    // Exec takes some 2 MiB of arguments and environment under the usual
    // stack limit, one entry at most 128 KiB.
    const long arg_max = ::sysconf(_SC_ARG_MAX);
    const std::size_t pad_total = std::min<std::size_t>(std::size_t{1} << 20, arg_max > 0 ? arg_max / 2 : 0);
    const std::string tag = "ZOR_RUN_TAG=" + std::to_string(::getpid()) + "-1-123456789";
    std::vector<std::string> entries = {"A=1", "A=2", "EMPTY=", "NOEQ", "=x"};
    for (std::size_t padded = 0; padded < pad_total; padded += 64 * 1024)
        entries.push_back("PAD" + std::to_string(padded) + "=" + std::string(64 * 1024, 'p'));
    entries.push_back(tag);
    SleeperWithEnvironment sleeper(entries);
    ASSERT_GT(sleeper.pid, 0);
    const auto pid = static_cast<std::uint32_t>(sleeper.pid);

    // The child shows the environment given once it has exec'd.
    std::optional<process::Environment> env;
    for (int i = 0; i < 500 && !(env && env->value("ZOR_RUN_TAG")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        env = process::read_environment(pid);
    }
    ASSERT_TRUE(env);
    EXPECT_GT(env->block.size(), pad_total);
    EXPECT_EQ(env->value("ZOR_RUN_TAG"), tag.substr(tag.find('=') + 1));
    EXPECT_TRUE(env->holds(tag));
    EXPECT_EQ(env->value("A"), "1");
    EXPECT_TRUE(env->holds("A=2"));
    EXPECT_FALSE(env->holds("A"));
    EXPECT_EQ(env->value("EMPTY"), "");
    EXPECT_FALSE(env->value("NOEQ"));
    EXPECT_FALSE(env->value(""));

    bool marked = false;
    for (const auto& mark : platform::spawn_mark::marked_processes())
        marked = marked || (mark.pid == pid && mark.starter == process::current_pid());
    EXPECT_TRUE(marked) << "the mark behind " << pad_total << " bytes of environment";
    EXPECT_FALSE(process::read_environment(0));
}

// A handle opened before a process's facts are read again signals that
// process or none: once it is reaped, its pid may go to any other.
TEST(PidFd, SignalsOnlyTheProcessItWasOpenedOnAndOnlyWhileStillHolds) {
    const process::PidFd none(0);
    EXPECT_FALSE(none.open());
    EXPECT_EQ(none.error(), EINVAL);
    EXPECT_FALSE(none.signal(SIGKILL));

    testsupport::SleepingChild kept;
    process::PidFd fd(kept.pid());
    ASSERT_TRUE(fd.open()) << fd.error();
    EXPECT_FALSE(fd.signal_if_still(SIGKILL, [] { return false; }));
    EXPECT_TRUE(kept.running());
    const process::PidFd moved = std::move(fd);
    EXPECT_FALSE(fd.open());
    kept.end();
    EXPECT_FALSE(moved.signal(SIGKILL)) << "a reaped process is gone for its handle";

    testsupport::SleepingChild ended;
    const process::PidFd on(ended.pid());
    EXPECT_TRUE(on.signal_if_still(SIGKILL, [] { return true; }));
    EXPECT_TRUE(ended.ended_by(SIGKILL, std::chrono::seconds(30)));
}
