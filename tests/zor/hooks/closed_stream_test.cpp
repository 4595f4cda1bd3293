// A hook whose standard error nobody reads any more (the CLI closed it) still
// does its work and gives its answer: a closed stream is never fatal.

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/io.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;

namespace {

struct Ended {
    bool signalled = false;
    int code = -1;  // the exit status, or the signal that ended it
    std::string out;
};

// Runs zor with `input` on standard input and its standard error a pipe whose
// reader is gone before it starts, SIGPIPE at its default as a CLI leaves it.
Ended run_with_stderr_closed(const std::string& command, const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    ::close(err[0]);
    const std::string exe = testsupport::zor_binary();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(exe.c_str(), exe.c_str(), command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::signal(SIGPIPE, SIG_IGN);  // ours, should the child stop reading its input
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);

    Ended ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        ended.out.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended.signalled = WIFSIGNALED(status);
    ended.code = ended.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    return ended;
}

}  // namespace

TEST(ClosedStream, AHookWhoseStandardErrorIsClosedEndsNormallyWithItsAnswer) {
    hooktest::HookHome home;
    home.perch("sam", PerchState::Listener);
    // Input every hook refuses with a line on standard error.
    const std::string deep =
        "{\"session_id\":\"s\",\"x\":" + std::string(zor::hooks::io::MAX_HOOK_JSON_DEPTH + 1, '[') + "}";
    for (const char* hook : {"hook-prompt", "hook-check", "hook-idle", "session-resume"}) {
        auto r = run_with_stderr_closed(hook, deep);
        EXPECT_FALSE(r.signalled) << hook << " ended by signal " << r.code;
        EXPECT_EQ(r.code, 1) << hook;
    }
    // The session start reads such input as none, says so, and runs on.
    auto start = run_with_stderr_closed("plugin-session-start", deep);
    EXPECT_FALSE(start.signalled) << "ended by signal " << start.code;
    EXPECT_EQ(start.code, 0);
    EXPECT_TRUE(start.out.starts_with("<zor-active-perch id=\"sam\"")) << start.out;
}

// zor ignores SIGPIPE for itself only: what it starts (git here) gets the
// signal back at its default, as a child of any shell would.
TEST(ClosedStream, ChildrenStartWithSigpipeAtItsDefault) {
    hooktest::HookHome home;
    const fs::path bin = home.root() / "bin";
    const fs::path log = home.root() / "git-signals";
    fs::create_directories(bin);
    const std::string real = testsupport::real_git();
    ASSERT_FALSE(real.empty());
    testsupport::write_file(bin / "git", "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status >> '" + log.string() +
                                             "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    home.env().set("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto r = testsupport::run_zor({"live", "context-save", "ann", "a note"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = testsupport::read_file(log);
    ASSERT_TRUE(lines && !lines->empty());
    for (std::size_t at = 0; at < lines->size();) {
        const std::size_t end = lines->find('\n', at);
        const std::string mask = lines->substr(at + 7, end - at - 7);  // after "SigIgn:"
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
        at = end + 1;
    }
}
