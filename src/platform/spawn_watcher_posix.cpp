#include "platform/spawn_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/spawn_mark.hpp"

namespace platform::spawn_watcher {

using spawn::ChildSpec;
using spawn_mark::RUN_OWNER_ENV;
using spawn_mark::RUN_TAG_ENV;
namespace {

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

// One of our own areas, the arguments' or the environment's, as our stat
// line gives it. Async-signal-safe.
bool own_area(bool environment, char*& start, unsigned long& size) {
    process::Stat st;
    if (!process::read_own_stat(st)) return false;
    const unsigned long from = environment ? st.env_start : st.arg_start;
    const unsigned long to = environment ? st.env_end : st.arg_end;
    if (from == 0 || to <= from) return false;
    start = reinterpret_cast<char*>(from);
    size = to - from;
    return true;
}

// Our argument area overwritten with `title`: a copy of us that never execs
// would otherwise pass, in a process list, for a second of whatever we are.
// Async-signal-safe.
void retitle(const char* title) {
    char* area = nullptr;
    unsigned long size = 0;
    if (!own_area(false, area, size)) return;
    unsigned long i = 0;
    for (; title[i] && i + 1 < size; ++i) area[i] = title[i];
    for (; i < size; ++i) area[i] = '\0';
}

// Our environment area, as others read it in /proc, overwritten with the
// run's mark (its entries of `envp`): the watcher then carries the mark its
// run carries, and is found by it once its starter is gone. We never read
// our environment again. Left as it is when the mark does not fit.
// Async-signal-safe.
void carry_mark(char** envp) {
    const char* entries[2] = {nullptr, nullptr};
    for (char** e = envp; *e; ++e) {
        if (process::entry_named(*e, RUN_TAG_ENV)) entries[0] = *e;
        if (process::entry_named(*e, RUN_OWNER_ENV)) entries[1] = *e;
    }
    unsigned long need = 0;
    for (const char* entry : entries) {
        if (!entry) continue;
        for (const char* c = entry; *c; ++c) ++need;
        ++need;
    }
    char* area = nullptr;
    unsigned long size = 0;
    if (!entries[0] || !own_area(true, area, size) || need > size) return;
    unsigned long i = 0;
    for (const char* entry : entries) {
        if (!entry) continue;
        for (const char* c = entry; *c; ++c) area[i++] = *c;
        area[i++] = '\0';
    }
    for (; i < size; ++i) area[i] = '\0';
}

// Whether a process is ours by what its stat line tells: our child, or in
// our group or session.
bool is_ours(const process::Stat& st, pid_t me) { return st.parent == me || st.group == me || st.session == me; }

// Sends `sig` to every live process of ours but us: our group and session,
// and our children (the orphans that came to us). The number found, -1 when
// /proc could not be read. A pid is signalled through a pidfd opened before
// its facts are read again, so one that ended and whose number went to
// another process in between is never hit. `outside_group`: only those out
// of our group (the group had the signal already). Async-signal-safe.
int signal_ours(int sig, bool outside_group) {
    const pid_t me = ::getpid();
    process::ProcessList list;
    if (!list.open()) return -1;
    int found = 0;
    while (const std::uint32_t pid = list.next()) {
        process::Stat st;
        if (pid == static_cast<std::uint32_t>(me) || !process::read_stat(pid, st) || st.ended() || !is_ours(st, me))
            continue;
        if (outside_group && st.group == me) continue;
        ++found;
        const process::PidFd fd(pid);
        if (!fd.open()) {
            // Without pidfds (an old kernel) our own children at least are
            // safe to signal: they stay ours until we reap them.
            if (fd.error() == ENOSYS && st.parent == me) ::kill(static_cast<pid_t>(pid), sig);
            continue;
        }
        (void)fd.signal_if_still(sig, [&] {
            process::Stat again;
            return process::read_stat(pid, again) && is_ours(again, me);
        });
    }
    return found;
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
[[noreturn]] void lead_run(pid_t run_pid, pid_t parent, long grace_ms, char** envp) {
    retitle("zor-run-watcher");
    carry_mark(envp);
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

}  // namespace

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
    lead_run(run, parent, static_cast<long>(std::max<long long>(0, spec.stop_grace.count())), envp);
}

}  // namespace platform::spawn_watcher
