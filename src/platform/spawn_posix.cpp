#include "platform/spawn.hpp"
#include "platform/process.hpp"
#include "platform/spawn_mark.hpp"
#include "platform/spawn_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::spawn {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Close-on-exec pipe whose ends sit above the standard descriptors, so a
// dup2 onto 0-2 in the child never meets its own source.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int& fd : fds) {
        if (fd < 3) {
            int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = high;
        }
    }
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return read_end.open() && write_end.open();
}

void build_argv(const ChildSpec& spec, std::vector<char*>& out) {
    out.clear();
    out.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
}

// Holds "NAME=value" texts for an explicit environment.
struct EnvBlock {
    std::vector<std::string> entries;
    std::vector<char*> ptrs;
    // The child's environment: ChildSpec::env when set, else ours, with the
    // run's `mark` ("K=V" entries) in place of any mark inherited: a process
    // carries the mark of the run it belongs to, and only that one.
    char** get(const ChildSpec& spec, const std::vector<std::string>& mark = {}) {
        if (!spec.env && mark.empty()) return environ;
        entries.clear();
        ptrs.clear();
        if (spec.env) {
            entries.reserve(spec.env->size() + mark.size());
            for (const auto& [k, v] : *spec.env) entries.push_back(k + "=" + v);
        } else {
            for (char** e = environ; *e; ++e) entries.emplace_back(*e);
        }
        if (!mark.empty()) {
            std::erase_if(entries, [](const std::string& e) {
                return process::entry_named(e, spawn_mark::RUN_TAG_ENV) ||
                       process::entry_named(e, spawn_mark::RUN_OWNER_ENV);
            });
            entries.insert(entries.end(), mark.begin(), mark.end());
        }
        for (auto& e : entries) ptrs.push_back(e.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

// Blocks SIGPIPE for this thread while we feed a child's standard input, and
// swallows the one our own write raised when the child stopped reading.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    void swallow() {
        if (was_pending_) return;
        timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {}
    }

private:
    sigset_t set_{}, old_{};
    bool was_pending_ = false;
};

// A deadline that may be "never".
struct Deadline {
    bool bounded = false;
    Clock::time_point at{};
    static Deadline after(std::optional<std::chrono::milliseconds> limit) {
        Deadline d;
        if (limit) {
            d.bounded = true;
            d.at = Clock::now() + *limit;
        }
        return d;
    }
    // For poll(): -1 when unbounded, else the milliseconds left (0 once past).
    int remaining_ms() const {
        if (!bounded) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    bool passed() const { return bounded && Clock::now() >= at; }
};

void kill_group(pid_t pid) {
    // The child leads its own session and group; its group holds the git
    // children that would otherwise keep our pipes open.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once the child has exited (it stays unreaped). False when the deadline
// passes first.
bool wait_exit_until(pid_t pid, const Deadline& deadline) {
    if (!deadline.bounded) return true;  // the caller reaps without limit
    auto exited = [pid] {
        siginfo_t info{};
        info.si_pid = 0;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno != EINTR) return true;  // nothing to wait for: let reap tell
        }
        return info.si_pid != 0;
    };
    if (exited()) return true;
    const process::PidFd pidfd(static_cast<std::uint32_t>(pid));
    while (true) {
        if (exited()) return true;
        int left = deadline.remaining_ms();
        if (left == 0) return false;
        if (pidfd.open()) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, 2) * 1000));
        }
    }
}

// Whether our unreaped child `pid` was killed outright (SIGKILL): a watcher
// ended so left what it gathered outside its group behind; one that ended by
// itself had ended all of it.
bool killed_outright(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return false;
    return info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

// How long past its grace a watcher may take to end a stopped run, and how
// often a wait looks whether a stop was asked for.
constexpr auto STOP_ANSWER = std::chrono::milliseconds(1000);
constexpr int STOP_LOOK_MS = 250;

// Ends the child before it is reaped. A watcher is first told to end what it
// gathered outside its group, and given a moment for it.
void end_child(const ChildSpec& spec, pid_t pid, std::string_view run_tag);

std::string resolve_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return {};
}

// Starts the child by fork and exec (for the parent-death signal and the
// group's watcher); the errno of a failed exec comes back through a
// close-on-exec pipe.
std::expected<pid_t, ChildError> fork_child(const ChildSpec& spec, char** argv, char** envp, const Fd& in_r,
                                            const Fd& out_w, const Fd& err_w) {
    const std::string path = resolve_on_path(spec.program);
    if (path.empty()) return std::unexpected(ChildError{ChildFailure::Start, ENOENT});
    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return std::unexpected(ChildError{ChildFailure::Fork, errno});
    const pid_t parent = ::getpid();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    const int fork_errno = errno;
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(ChildError{ChildFailure::Fork, fork_errno});
    if (pid == 0)
        spawn_watcher::exec_forked_child(spec, path.c_str(), argv, envp, in_r.get(),
                                         out_w.open() ? out_w.get() : spec.stdout_fd, err_w.get(), parent,
                                         report_w.get());
    report_w.reset();
    int e = 0;
    ssize_t got;
    while ((got = ::read(report_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {}
    if (got == static_cast<ssize_t>(sizeof e)) {
        reap(pid);
        return std::unexpected(ChildError{ChildFailure::Start, e});
    }
    return pid;
}

struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;
    ~SpawnPlan() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

std::expected<pid_t, ChildError> posix_start(const ChildSpec& spec, char** argv, char** envp, const Fd& in_r,
                                             const Fd& out_w, const Fd& err_w) {
    SpawnPlan plan;
    if (int rc = posix_spawnattr_init(&plan.attr); rc != 0)
        return std::unexpected(ChildError{ChildFailure::Attributes, rc});
    plan.attr_ok = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF);
        rc != 0 || posix_spawnattr_setsigmask(&plan.attr, &none) != 0 ||
        posix_spawnattr_setsigdefault(&plan.attr, &all) != 0)
        return std::unexpected(ChildError{ChildFailure::Attributes, rc});

    if (int rc = posix_spawn_file_actions_init(&plan.actions); rc != 0)
        return std::unexpected(ChildError{ChildFailure::FileActions, rc});
    plan.actions_ok = true;
    int rc = 0;
    auto* fa = &plan.actions;
    if (in_r.open())
        rc |= posix_spawn_file_actions_adddup2(fa, in_r.get(), 0);
    else
        rc |= posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_w.open())
        rc |= posix_spawn_file_actions_adddup2(fa, out_w.get(), 1);
    else if (spec.stdout_fd >= 0)
        rc |= posix_spawn_file_actions_adddup2(fa, spec.stdout_fd, 1);
    else
        rc |= posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_w.open())
        rc |= posix_spawn_file_actions_adddup2(fa, err_w.get(), 2);
    else
        rc |= posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    rc |= posix_spawn_file_actions_addclosefrom_np(fa, 3);
    if (spec.cwd) rc |= posix_spawn_file_actions_addchdir_np(fa, spec.cwd->c_str());
    if (rc != 0) return std::unexpected(ChildError{ChildFailure::FileActions, EINVAL});

    pid_t pid = -1;
    if (int src = posix_spawnp(&pid, spec.program.c_str(), fa, &plan.attr, argv, envp); src != 0)
        return std::unexpected(ChildError{ChildFailure::Start, src});
    return pid;
}

std::expected<CapturedOutput, ChildError> wait_for_child(const ChildSpec& spec, pid_t pid, std::string_view run_tag,
                                                      Fd& out_r, Fd& out_w, Fd& err_r, Fd& err_w, Fd& in_r, Fd& in_w) {
    out_w.reset();
    err_w.reset();
    in_r.reset();
    // Cleared before the child is reaped: a handler that reads it may signal
    // the group only while its id can be no other's.
    struct PidSlot {
        std::atomic<int>* slot;
        void clear() {
            if (slot) slot->store(0);
        }
        ~PidSlot() { clear(); }
    } pid_slot{spec.running_pid};
    auto reap_child = [&] {
        pid_slot.clear();
        return reap(pid);
    };
    if (spec.running_pid) spec.running_pid->store(pid);
    if (spec.stop_requested && spec.stop_requested->load()) ::kill(-pid, SIGTERM);
    // A watcher killed outright leaves its group behind, and what of it holds
    // our pipes would keep us here until the time limit: its end is watched
    // too. While it is our unreaped zombie its pid, the group's id, is no
    // other's.
    process::PidFd leader;
    if (spec.die_with_parent) leader = process::PidFd(static_cast<std::uint32_t>(pid));
    std::optional<Deadline> leader_gone;
    // A stop is the watcher's to carry out within its grace. One that does
    // not answer (stopped, say) would hold the run alive for as long as it
    // stays so: past the grace and a moment more its group is killed here,
    // and its end, seen below, ends what carries the run's mark.
    std::optional<Deadline> stop_answer;
    bool stop_forced = false;

    const Deadline deadline = Deadline::after(spec.time_limit);
    CapturedOutput result;
    std::optional<SigpipeBlock> sigpipe;
    std::size_t written = 0;
    if (in_w.open()) {
        if (spec.input->empty()) {
            in_w.reset();
        } else {
            ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
            sigpipe.emplace();
        }
    }

    auto fail_io = [&](int e) -> std::expected<CapturedOutput, ChildError> {
        end_child(spec, pid, run_tag);
        out_r.reset();
        err_r.reset();
        in_w.reset();
        reap_child();
        return std::unexpected(ChildError{ChildFailure::Io, e});
    };

    char buf[65536];
    // A watched run lasts until its watcher has ended, what it started with it.
    while (out_r.open() || err_r.open() || in_w.open() || leader.open()) {
        if (deadline.passed()) {
            result.timed_out = true;
            break;
        }
        if (leader_gone && leader_gone->passed()) break;
        if (leader.open() && spec.stop_requested && !stop_answer && spec.stop_requested->load())
            stop_answer = Deadline::after(spec.stop_grace + STOP_ANSWER);
        if (leader.open() && stop_answer && !stop_forced && stop_answer->passed()) {
            ::kill(-pid, SIGKILL);  // a stopped process dies of it as well
            stop_forced = true;
        }
        pollfd fds[4];
        Fd* owners[4];  // none: the leader's
        nfds_t n = 0;
        if (leader.open()) {
            fds[n] = {leader.get(), POLLIN, 0};
            owners[n++] = nullptr;
        }
        for (Fd* f : {&out_r, &err_r}) {
            if (f->open()) {
                fds[n] = {f->get(), POLLIN, 0};
                owners[n++] = f;
            }
        }
        if (in_w.open()) {
            fds[n] = {in_w.get(), POLLOUT, 0};
            owners[n++] = &in_w;
        }
        int wait_ms = deadline.remaining_ms();
        auto no_later = [&wait_ms](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
        if (leader_gone) no_later(leader_gone->remaining_ms());
        if (stop_answer && !stop_forced) no_later(stop_answer->remaining_ms());
        // A stop that lands just before the poll would wait for its events.
        if (leader.open() && spec.stop_requested && !stop_answer) no_later(STOP_LOOK_MS);
        int prc = ::poll(fds, n, wait_ms);
        if (prc < 0) {
            if (errno == EINTR) continue;
            return fail_io(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            Fd* f = owners[i];
            if (!f) {
                // A watcher ends its group before it leaves; one that could
                // not has left it to us. What is still in the pipes is read.
                leader.reset();
                ::kill(-pid, SIGKILL);
                if (killed_outright(pid)) spawn_mark::end_tagged(run_tag, spawn_watcher::LEADER_GONE_DRAIN);
                in_w.reset();
                leader_gone = Deadline::after(spawn_watcher::LEADER_GONE_DRAIN);
                continue;
            }
            if (f == &in_w) {
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    result.input_error = EPIPE;
                    in_w.reset();
                    continue;
                }
                ssize_t w = ::write(in_w.get(), spec.input->data() + written, spec.input->size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno == EPIPE) sigpipe->swallow();
                if (w < 0 && errno != EAGAIN && errno != EINTR) result.input_error = errno;
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input->size())
                    in_w.reset();  // a child that stops reading is its own business
                continue;
            }
            ssize_t got = ::read(f->get(), buf, sizeof buf);
            if (got > 0) {
                const bool is_out = f == &out_r;
                std::string& kept = is_out ? result.stdout : result.stderr;
                const auto n = static_cast<std::size_t>(got);
                const std::size_t room = spec.output_cap > kept.size() ? spec.output_cap - kept.size() : 0;
                kept.append(buf, std::min(n, room));
                (is_out ? result.stdout_dropped : result.stderr_dropped) += n - std::min(n, room);
            } else if (got == 0) {
                f->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return fail_io(errno);
            }
        }
    }

    if (!result.timed_out && !wait_exit_until(pid, deadline)) result.timed_out = true;
    if (result.timed_out) {
        end_child(spec, pid, run_tag);
        out_r.reset();
        err_r.reset();
        in_w.reset();
        reap_child();
        result.exit_code = -1;
        result.stdout.clear();
        result.stderr.clear();
        result.stdout_dropped = result.stderr_dropped = 0;
        return result;
    }
    out_r.reset();
    err_r.reset();
    in_w.reset();
    result.exit_code = reap_child();
    return result;
}

void end_child(const ChildSpec& spec, pid_t pid, std::string_view run_tag) {
    bool ended_by_itself = false;
    if (spec.die_with_parent) {
        ::kill(pid, spawn_watcher::END_NOW);
        ended_by_itself =
            wait_exit_until(pid, Deadline::after(spawn_watcher::LEADER_GONE_DRAIN)) && !killed_outright(pid);
    }
    kill_group(pid);
    // A watcher that could not end the run's descendants leaves them to us.
    if (!run_tag.empty() && !ended_by_itself) spawn_mark::end_tagged(run_tag, spawn_watcher::LEADER_GONE_DRAIN);
}

}  // namespace

std::expected<CapturedOutput, ChildError> spawn_capture_no_inherit(const ChildSpec& spec) {
    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (spec.capture_stdout && !make_pipe(out_r, out_w))
        return std::unexpected(ChildError{ChildFailure::StdoutPipe, errno});
    if (spec.capture_stderr && !make_pipe(err_r, err_w))
        return std::unexpected(ChildError{ChildFailure::StderrPipe, errno});
    if (spec.input && !make_pipe(in_r, in_w))
        return std::unexpected(ChildError{ChildFailure::StdinPipe, errno});

    std::vector<char*> argv;
    build_argv(spec, argv);
    EnvBlock env;
    pid_t pid = -1;
    // Every run of a watcher carries a mark of its own, found again only in
    // what descends from it, and names its owner beside it.
    std::string run_tag;
    if (spec.die_with_parent) {
        static std::atomic<std::uint64_t> runs{0};
        run_tag = std::to_string(::getpid()) + "-" + std::to_string(++runs) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        std::vector<std::string> mark{std::string(spawn_mark::RUN_TAG_ENV) + "=" + run_tag};
        if (!spec.run_owner.empty()) mark.push_back(std::string(spawn_mark::RUN_OWNER_ENV) + "=" + spec.run_owner);
        auto forked = fork_child(spec, argv.data(), env.get(spec, mark), in_r, out_w, err_w);
        if (!forked) return std::unexpected(forked.error());
        pid = *forked;
    } else if (auto spawned = posix_start(spec, argv.data(), env.get(spec), in_r, out_w, err_w); !spawned) {
        return std::unexpected(spawned.error());
    } else {
        pid = *spawned;
    }
    return wait_for_child(spec, pid, run_tag, out_r, out_w, err_r, err_w, in_r, in_w);
}

std::expected<std::uint32_t, ChildError> spawn_detached_unix(const ChildSpec& spec) {
    std::string path = resolve_on_path(spec.program);
    if (path.empty()) return std::unexpected(ChildError{ChildFailure::Start, ENOENT});
    std::vector<char*> argv;
    build_argv(spec, argv);
    EnvBlock env_block;
    char** envp = env_block.get(spec);

    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return std::unexpected(ChildError{ChildFailure::Fork, errno});

    struct Report {
        pid_t pid;
        int err;
    };
    pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(ChildError{ChildFailure::Fork, errno});
    if (middle == 0) {
        // Only async-signal-safe calls from here on: we may have been forked
        // from a process with other threads.
        Report rep{-1, 0};
        int exec_pipe[2];
        if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
            rep.err = errno;
        } else {
            pid_t grand = ::fork();
            if (grand == 0) {
                ::setsid();
                int null_fd = ::open("/dev/null", O_RDWR);
                if (null_fd >= 0) {
                    ::dup2(null_fd, 0);
                    ::dup2(null_fd, 1);
                    ::dup2(null_fd, 2);
                }
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                for (int sig = 1; sig < NSIG; ++sig)
                    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
                // Everything above 2 goes at exec; the report pipe must live until then.
                if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
                    for (int fd = 3; fd < 4096; ++fd)
                        if (fd != exec_pipe[1]) ::close(fd);
                }
                ::execve(path.c_str(), argv.data(), envp);
                int e = errno;
                (void)!::write(exec_pipe[1], &e, sizeof e);
                ::_exit(127);
            }
            ::close(exec_pipe[1]);
            if (grand < 0) {
                rep.err = errno;
            } else {
                rep.pid = grand;
                int e = 0;
                ssize_t got;
                while ((got = ::read(exec_pipe[0], &e, sizeof e)) < 0 && errno == EINTR) {}
                if (got == static_cast<ssize_t>(sizeof e)) rep.err = e;
            }
        }
        (void)!::write(report_w.get(), &rep, sizeof rep);
        ::_exit(0);
    }
    report_w.reset();
    Report rep{-1, EIO};
    ssize_t got;
    while ((got = ::read(report_r.get(), &rep, sizeof rep)) < 0 && errno == EINTR) {}
    reap(middle);
    if (got != static_cast<ssize_t>(sizeof rep)) return std::unexpected(ChildError{ChildFailure::Fork, EIO});
    if (rep.pid < 0) return std::unexpected(ChildError{ChildFailure::Fork, rep.err});
    if (rep.err != 0) return std::unexpected(ChildError{ChildFailure::Start, rep.err});
    return static_cast<std::uint32_t>(rep.pid);
}

EnvList current_environment() {
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

}  // namespace platform::spawn
