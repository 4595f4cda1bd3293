#include "platform/spawn.hpp"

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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
    // The child's environment: ChildSpec::env when set, else ours, with
    // `extra` ("K=V") added when given.
    char** get(const ChildSpec& spec, std::string_view extra = {}) {
        if (!spec.env && extra.empty()) return environ;
        entries.clear();
        ptrs.clear();
        if (spec.env) {
            entries.reserve(spec.env->size() + 1);
            for (const auto& [k, v] : *spec.env) entries.push_back(k + "=" + v);
        } else {
            for (char** e = environ; *e; ++e) entries.emplace_back(*e);
        }
        if (!extra.empty()) entries.emplace_back(extra);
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
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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

// A run's children (the CLI's tools) share its process group and outlive a
// parent-death signal, which reaches one process only; one that calls setsid
// leaves the group as well. So the forked child stays behind as the group's
// leader and watches: the run itself is its child, and it is the child
// subreaper of the run, so every orphaned descendant becomes its child too.
// When our thread ends (a SIGKILLed wrapper cannot clean up) the
// parent-death signal wakes the watcher, which ends every process of its
// group, its session and its children. The leader lives as long as the
// group it leads, so the group id is never another's when it is signalled.
// This signal tells it our thread ended.
constexpr int PARENT_GONE = SIGUSR1;
// This one that it is to end everything at once (a time limit passed).
constexpr int END_NOW = SIGUSR2;
// How long a wait goes on after the watcher was found gone: what still holds
// the pipes then is no process of the group.
constexpr auto LEADER_GONE_DRAIN = std::chrono::milliseconds(2000);
// The environment variable that marks each run of a watcher and so everything
// that descends from it ("<name>=<mark>", a mark per run): what left the
// run's group is still found by it once the watcher is gone.
constexpr std::string_view RUN_TAG_ENV = "ZOR_RUN_TAG";

// A start that failed: its errno to the starter, then out.
[[noreturn]] void report_and_exit(int report_fd, int e) {
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

void close_from_3(int keep) {
    if (::close_range(3, ~0U, keep < 0 ? 0 : CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != keep) ::close(fd);
    }
}

// The run, in the leader's group: the spawn attributes and file actions of
// posix_spawn, by hand. Only async-signal-safe calls: we may have had other
// threads.
[[noreturn]] void exec_run(const ChildSpec& spec, const char* path, char** argv, char** envp, int in_fd, int out_fd,
                           int err_fd, pid_t leader, int report_fd) {
    auto fail = [report_fd](int e) { report_and_exit(report_fd, e); };
    // A leader killed outright takes the run along at least.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != leader) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {in_fd, out_fd, err_fd};
    for (int i = 0; i < 3; ++i) {
        int fd = sources[i];
        if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0 || ::dup2(fd, targets[i]) < 0) fail(errno);
    }
    if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail(errno);
    // Everything above 2 goes at exec; the report pipe must live until then.
    close_from_3(report_fd);
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

// Our argument area (its address range in /proc/self/stat), overwritten
// with `title`: a copy of us that never execs would otherwise pass, in a
// process list, for a second of whatever we are. Async-signal-safe.
void retitle(const char* title) {
    char buf[2048];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    // The name may hold anything; the fields begin after its last ')'.
    const char* at = nullptr;
    for (const char* c = buf; *c; ++c)
        if (*c == ')') at = c;
    if (!at) return;
    unsigned long fields[2] = {0, 0};  // arg_start and arg_end: fields 48 and 49
    int field = 2;
    for (const char* c = at + 1; *c && field <= 49; ++c) {
        if (*c == ' ') {
            ++field;
            continue;
        }
        if (field >= 48) fields[field - 48] = fields[field - 48] * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (fields[0] == 0 || fields[1] <= fields[0]) return;
    char* area = reinterpret_cast<char*>(fields[0]);
    const unsigned long size = fields[1] - fields[0];
    unsigned long i = 0;
    for (; title[i] && i + 1 < size; ++i) area[i] = title[i];
    for (; i < size; ++i) area[i] = '\0';
}

// What the watcher reads of a process: /proc/<pid>/stat's state, parent,
// group and session. Async-signal-safe (no allocation).
struct ProcFacts {
    char state = 0;
    long parent = 0, group = 0, session = 0;
};

bool read_facts(pid_t pid, ProcFacts& out) {
    char path[40] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    int at = 6;
    while (n) path[at++] = digits[--n];
    for (const char* tail = "/stat"; *tail;) path[at++] = *tail++;
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    // The name may hold anything; the fields begin after its last ')'.
    const char* c = nullptr;
    for (const char* p = buf; *p; ++p)
        if (*p == ')') c = p;
    if (!c || c[1] != ' ' || !c[2]) return false;
    out.state = c[2];
    c += 3;
    long* fields[3] = {&out.parent, &out.group, &out.session};
    for (long* f : fields) {
        if (*c != ' ') return false;
        ++c;
        bool minus = *c == '-';
        if (minus) ++c;
        *f = 0;
        for (; *c >= '0' && *c <= '9'; ++c) *f = *f * 10 + (*c - '0');
        if (minus) *f = -*f;
    }
    return true;
}

bool is_ours(const ProcFacts& f, pid_t me) { return f.parent == me || f.group == me || f.session == me; }

// Calls `each(pid)` for every process listed in /proc but us; false when
// /proc could not be read. Async-signal-safe (no allocation).
template <class Each>
bool for_each_process(Each&& each) {
    const pid_t me = ::getpid();
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct Entry {
                unsigned long long ino;
                long long next;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(buf + off);
            off += e->reclen;
            long pid = 0;
            const char* c = e->name;
            for (; *c >= '0' && *c <= '9' && pid < (1L << 30); ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0 || pid == me) continue;
            each(static_cast<pid_t>(pid));
        }
    }
    ::close(dir);
    return true;
}

// Sends `sig` to every live process of ours but us: our group and session,
// and our children (the orphans that came to us). The number found, -1 when
// /proc could not be read. A pid is signalled through a pidfd opened before
// its facts are read again, so one that ended and whose number went to
// another process in between is never hit. `outside_group`: only those out
// of our group (the group had the signal already). Async-signal-safe.
int signal_ours(int sig, bool outside_group) {
    const pid_t me = ::getpid();
    int found = 0;
    const bool listed = for_each_process([&](pid_t pid) {
        ProcFacts f;
        if (!read_facts(pid, f) || f.state == 'Z' || f.state == 'X' || !is_ours(f, me))
            return;
        if (outside_group && f.group == me) return;
        ++found;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // Without pidfds (an old kernel) our own children at least are
            // safe to signal: they stay ours until we reap them.
            if (errno == ENOSYS && f.parent == me) ::kill(pid, sig);
            return;
        }
        ProcFacts again;
        if (read_facts(pid, again) && is_ours(again, me))
            ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
        ::close(pidfd);
    });
    return listed ? found : -1;
}

// Whether the environment of `pid` holds `entry` ("K=V") whole. Only a
// process we may look into shows its environment.
bool environment_holds(pid_t pid, std::string_view entry) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string env;
    char buf[8192];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0 && env.size() < (std::size_t{8} << 20))
        env.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        if (std::string_view(env).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Kills every process whose environment holds `tag`, the mark every run of
// a watcher carries: once the watcher itself was killed, what of the run
// left its group and session (and so went to init) is found by it alone.
// Each is signalled through a pidfd opened before its mark is read again, so
// a pid that went to another process meanwhile is never hit; bounded.
void end_tagged(std::string_view tag) {
    const auto until = std::chrono::steady_clock::now() + LEADER_GONE_DRAIN;
    while (std::chrono::steady_clock::now() < until) {
        int found = 0;
        const bool listed = for_each_process([&](pid_t pid) {
            if (!environment_holds(pid, tag)) return;
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) return;
            if (environment_holds(pid, tag)) {
                ++found;
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            }
            ::close(pidfd);
        });
        if (!listed || found == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The run's end as waitpid gave it.
struct RunEnd {
    pid_t pid;
    bool ended = false;
    int status = 0;
};

// Reaps every child that has ended; true while some child is left.
bool reap_ended(RunEnd& run) {
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, WNOHANG);
        if (got <= 0) return got == 0;
        if (got == run.pid) {
            run.ended = true;
            run.status = status;
        }
    }
}

// Kills every process of ours but us, again and again (each one killed hands
// its children to us), and reaps them, until none is left; bounded, for a
// process stuck in the kernel would never go.
void end_all_but_us(RunEnd& run) {
    const timespec pause{0, 5 * 1000 * 1000};
    for (int round = 0; round < 2000; ++round) {
        const int found = signal_ours(SIGKILL, false);
        if (found < 0) {
            // No /proc: the group at least, ourselves with it.
            ::kill(0, SIGKILL);
            ::_exit(128 + SIGKILL);
        }
        if (!reap_ended(run) && found == 0) return;
        ::nanosleep(&pause, nullptr);
    }
}

timespec monotonic_now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The watcher's end: ends as the run ended; ends everything once we are
// gone, at once when told so, and after a stop's grace.
[[noreturn]] void lead_run(pid_t run_pid, pid_t parent, long grace_ms) {
    retitle("zor-run-watcher");
    // Copies of the run's pipes here would hold them open past the run.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    close_from_3(-1);
    // A run that dumped core leaves one core, not two.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t wake;
    sigemptyset(&wake);
    for (int sig : {SIGCHLD, PARENT_GONE, END_NOW, SIGTERM}) sigaddset(&wake, sig);
    // Every other signal stays blocked: a stop sent to the group is the run's
    // to answer, within the grace that SIGTERM starts here.
    RunEnd run{run_pid};
    bool stopping = false;
    timespec stop_at{};
    for (;;) {
        int sig;
        if (stopping) {
            const timespec now = monotonic_now();
            long long left_ns = (stop_at.tv_sec - now.tv_sec) * 1000000000LL + (stop_at.tv_nsec - now.tv_nsec);
            if (left_ns <= 0) break;
            const timespec left{static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
            sig = ::sigtimedwait(&wake, nullptr, &left);
            if (sig < 0) continue;  // the grace is looked at again above
        } else {
            sig = ::sigwaitinfo(&wake, nullptr);
            if (sig < 0) continue;
        }
        if (sig == PARENT_GONE) {
            if (::getppid() == parent) continue;
            end_all_but_us(run);
            ::_exit(128 + SIGKILL);
        }
        if (sig == END_NOW) break;
        if (sig == SIGTERM) {
            if (!stopping) {
                stopping = true;
                stop_at = monotonic_now();
                stop_at.tv_sec += grace_ms / 1000;
                stop_at.tv_nsec += (grace_ms % 1000) * 1000000L;
                if (stop_at.tv_nsec >= 1000000000L) {
                    stop_at.tv_sec += 1;
                    stop_at.tv_nsec -= 1000000000L;
                }
                // What left the group gets the stop too.
                (void)signal_ours(SIGTERM, true);
            }
            continue;
        }
        (void)reap_ended(run);
        if (run.ended) break;
    }
    end_all_but_us(run);
    if (!run.ended || WIFEXITED(run.status)) ::_exit(run.ended ? WEXITSTATUS(run.status) : 128 + SIGKILL);
    const int end = WTERMSIG(run.status);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, end);
    ::kill(::getpid(), end);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + end);
}

// The child's end of a forked start: a new session led by the watcher above,
// and the run below it. Only async-signal-safe calls.
[[noreturn]] void exec_forked_child(const ChildSpec& spec, const char* path, char** argv, char** envp, int in_fd,
                                    int out_fd, int err_fd, pid_t parent, int report_fd) {
    auto fail = [report_fd](int e) { report_and_exit(report_fd, e); };
    ::setsid();
    // Set before the parent check: a parent that died just before it would
    // otherwise leave us unsignalled for good.
    if (::prctl(PR_SET_PDEATHSIG, PARENT_GONE) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // Signals stay blocked (the parent blocked them for the fork): none of the
    // parent's handlers may run here, and the run unblocks its own.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // Before the run exists: a descendant orphaned at once still comes to us.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
    const pid_t leader = ::getpid();
    const pid_t run = ::fork();
    if (run < 0) fail(errno);
    if (run == 0) exec_run(spec, path, argv, envp, in_fd, out_fd, err_fd, leader, report_fd);
    lead_run(run, parent, static_cast<long>(std::max<long long>(0, spec.stop_grace.count())));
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
        exec_forked_child(spec, path.c_str(), argv, envp, in_r.get(), out_w.open() ? out_w.get() : spec.stdout_fd,
                          err_w.get(), parent, report_w.get());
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
    Fd leader;
    if (spec.die_with_parent) leader = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<Deadline> leader_gone;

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
    while (out_r.open() || err_r.open() || in_w.open()) {
        if (deadline.passed()) {
            result.timed_out = true;
            break;
        }
        if (leader_gone && leader_gone->passed()) break;
        pollfd fds[4];
        Fd* owners[4];
        nfds_t n = 0;
        if (leader.open()) {
            fds[n] = {leader.get(), POLLIN, 0};
            owners[n++] = &leader;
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
        if (leader_gone) {
            const int drain_ms = leader_gone->remaining_ms();
            wait_ms = wait_ms < 0 ? drain_ms : std::min(wait_ms, drain_ms);
        }
        int prc = ::poll(fds, n, wait_ms);
        if (prc < 0) {
            if (errno == EINTR) continue;
            return fail_io(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            Fd* f = owners[i];
            if (f == &leader) {
                // A watcher ends its group before it leaves; one that could
                // not has left it to us. What is still in the pipes is read.
                leader.reset();
                ::kill(-pid, SIGKILL);
                if (killed_outright(pid)) end_tagged(run_tag);
                in_w.reset();
                leader_gone = Deadline::after(LEADER_GONE_DRAIN);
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
        ::kill(pid, END_NOW);
        ended_by_itself = wait_exit_until(pid, Deadline::after(LEADER_GONE_DRAIN)) && !killed_outright(pid);
    }
    kill_group(pid);
    // A watcher that could not end the run's descendants leaves them to us.
    if (!run_tag.empty() && !ended_by_itself) end_tagged(run_tag);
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
    // what descends from it.
    std::string run_tag;
    if (spec.die_with_parent) {
        static std::atomic<std::uint64_t> runs{0};
        run_tag = std::string(RUN_TAG_ENV) + "=" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        auto forked = fork_child(spec, argv.data(), env.get(spec, run_tag), in_r, out_w, err_w);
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
