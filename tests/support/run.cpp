/*
 * Starts child processes for the tests and collects their output. run_process forks and wires the
 * child's stdin, stdout and stderr to pipes, optionally dropping to another user or starting a new
 * process group. It then polls the pipes until both outputs close or the deadline passes, and
 * finally reaps the child. run_zor prefixes the built binary, and hand_to_nobody prepares a tree
 * for as_user runs. spawn_zor starts zor with stdout on a given descriptor and returns the pid for
 * the caller to reap.
 */
#include "support/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// ZOR_BINARY is a macro that the build must define.
std::string zor_binary() { return ZOR_BINARY; }

std::optional<std::pair<unsigned, unsigned>> hand_to_nobody(const std::filesystem::path& tree) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return std::nullopt;
    // lchown changes the links themselves, not their targets. The first failure returns early,
    // leaving the tree partly handed over.
    if (::lchown(tree.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return std::nullopt;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
        if (::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return std::nullopt;
    // The pair is (uid, gid), the order RunOptions::as_user reads it in.
    return std::pair{unsigned(nobody->pw_uid), unsigned(nobody->pw_gid)};
}

RunOptions fed(std::string text, std::chrono::milliseconds timeout) {
    RunOptions o;
    o.stdin_text = std::move(text);
    o.timeout = timeout;
    return o;
}

int spawn_zor(const std::vector<std::string>& args, int out_fd) {
    std::vector<std::string> argv{zor_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    // In the child, stdout goes to out_fd and stdin and stderr to /dev/null. Exit 126 marks a
    // failed setup and 127 a failed exec; execv does no PATH search.
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 2) < 0)
            ::_exit(126);
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    // Fork failure returns -1; otherwise the caller must reap the pid.
    return pid;
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of the executed program; only the copies dup2 places on 0, 1
    // and 2 survive exec.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (opts.own_process_group) ::setpgid(0, 0);
        // The program is opened while still root: the other user may have no
        // way through the directories above it (a clone in a private temp dir).
        int program = -1;
        // This happens only for a path containing '/'; a bare name is left to execvp's PATH search
        // as the new user.
        if (opts.as_user && argv[0].find('/') != std::string::npos)
            program = ::open(argv[0].c_str(), O_PATH | O_CLOEXEC);
        // The order is setgroups, then setgid, then setuid: once the uid is dropped, the group
        // changes would be refused.
        if (opts.as_user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(opts.as_user->second) != 0 || ::setuid(opts.as_user->first) != 0))
            ::_exit(126);
        // stdin_file overrides stdin_text. It is opened after privileges drop, so it must be
        // readable by as_user.
        const int input = opts.stdin_file ? ::open(opts.stdin_file->c_str(), O_RDONLY | O_CLOEXEC) : in[0];
        if (input < 0)
            ::_exit(126);
        ::dup2(input, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        if (program >= 0)
            ::fexecve(program, cargv.data(), environ);
        else
            ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    // Set on both sides so a kill of the group cannot miss a child that has not run yet.
    if (opts.own_process_group) ::setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // This makes a write to a child that closed its stdin fail with EPIPE instead of killing the
    // test process; the setting stays process-wide.
    std::signal(SIGPIPE, SIG_IGN);

    RunResult r;
    size_t written = 0;
    int in_fd = in[1];
    // With no text to send, the write end closes at once so the child reads end-of-file
    // immediately.
    if (opts.stdin_text.empty() || opts.stdin_file) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    bool out_open = true, err_open = true;
    // The loop ends when both output pipes reach end-of-file, meaning every holder of their write
    // ends has closed them, not merely when the child exits.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Past the deadline, the child, or with own_process_group its whole group via the negative
        // pid, is killed, and the output read so far is kept.
        if (left <= 0) {
            r.timed_out = true;
            ::kill(opts.own_process_group ? -pid : pid, SIGKILL);
            break;
        }
        int rc = ::poll(fds, n, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = ::write(in_fd, opts.stdin_text.data() + written, opts.stdin_text.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Partial writes advance `written`. For 100000 bytes, a first write might take
                // 65536 and a later one the remaining 34464; then the close gives the child
                // end-of-file.
                if (w < 0 || written == opts.stdin_text.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            // POLLHUP also sets revents. read then returns 0, which marks that stream closed.
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else {
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    if (opts.own_process_group) {
        // Wait for the leader's end but leave it unreaped, so its pid still names
        // the group when the leftovers that let go of the pipes are killed.
        siginfo_t info{};
        // WNOWAIT waits without reaping, so the group id stays valid for the kill below.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // exit_code is set only on a normal exit within the deadline; on a timeout or a death by
    // signal it keeps RunResult's initial value.
    if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

RunResult run_zor(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{zor_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, opts);
}

}  // namespace testsupport
