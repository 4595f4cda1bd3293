/*
 * Provides test children in known states: a sleeping child (plain or named), a child blocked
 * reading a pipe its owner holds open, and an unreaped zombie. Each destructor kills and reaps its
 * child, or only reaps it. The free helpers read /proc/<pid>/stat and /proc/<pid>/syscall to get a
 * process's state letter and current system call. They also poll a predicate until a time limit,
 * and stop a process with SIGSTOP only once it is seen blocked in poll.
 */
#include "support/child.hpp"

#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/guards.hpp"

extern char** environ;

namespace testsupport {

SleepingChild::SleepingChild() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("cannot start sleep");
}

SleepingChild::SleepingChild(const char* comm, const struct passwd* as_user) {
    // The pipe tells the parent that the child has finished its uid change, death signal and name
    // before the constructor returns, so a test that reads the name at once sees it.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        // Groups are cleared and the gid set before the uid, because once the uid drops the child
        // can no longer change them. Exit status 2 closes the pipe unwritten, which the read below
        // treats as failure.
        if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(as_user->pw_gid) != 0 ||
                        ::setuid(as_user->pw_uid) != 0))
            ::_exit(2);
        // After the uid change, which clears the parent-death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_NAME, comm);
        ::alarm(60);
        (void)!::write(ready[1], "x", 1);
        // pause returns after each caught signal; the loop keeps the child waiting until SIGKILL
        // or the alarm's SIGALRM ends it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // If the fork failed, pid_ is -1 and the read is skipped; end() then only marks the child
    // reaped.
    const bool named = pid_ > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!named) {
        end();
        throw std::runtime_error(std::string("cannot start a child named ") + comm);
    }
}

SleepingChild::~SleepingChild() { end(); }

bool SleepingChild::running() {
    if (reaped_)
        return false;
    // With WNOHANG, waitpid returns 0 while the child runs; once it returns the pid, the status is
    // kept for ended_by.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

bool SleepingChild::ended_by(int signal, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Also false when the limit passed with the child still running.
    return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signal;
}

void SleepingChild::end() {
    if (reaped_)
        return;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    reaped_ = true;
}

WaitingChild::WaitingChild(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
    int in[2];
    if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    // This object keeps the write end, so the child's read of standard input blocks instead of
    // seeing end of file. O_CLOEXEC keeps the child from inheriting the write end, and the dup2
    // onto fd 0 gives a copy without that flag.
    hold_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (cwd)
        posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn takes argv[0] as a path and does no PATH search.
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
        ::close(hold_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

WaitingChild::~WaitingChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(hold_);
}

bool WaitingChild::running() const {
    siginfo_t info{};
    // With WNOWAIT an ended child stays unreaped; with WNOHANG, si_pid stays 0 until it has ended.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Zombie::Zombie() {
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot fork");
    if (pid_ == 0)
        ::_exit(0);
    // Ended once the kernel shows it so; waitid with WNOWAIT leaves it unreaped.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0)
        throw std::runtime_error("cannot wait for the child");
}

Zombie::~Zombie() { ::waitpid(pid_, nullptr, 0); }

namespace {

// The state letter of /proc/<pid>/stat (R, S, T, Z, ...), or none without such a process.
std::optional<char> state_of(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // rfind finds the last ") ", so a name that itself contains ") " cannot shift where the state
    // letter is read.
    const auto close = stat ? stat->rfind(") ") : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size())
        return std::nullopt;
    return (*stat)[close + 2];
}

// The system call `pid` is in (the first field of /proc/<pid>/syscall), or -1
// while it runs.
long current_syscall(pid_t pid) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    // Text that does not start with a digit, as while the process runs on a CPU, gives -1.
    if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0])))
        return -1;
    return std::stol(*text);
}

bool in_poll(pid_t pid) {
    const long nr = current_syscall(pid);
#ifdef SYS_poll
    if (nr == SYS_poll)
        return true;
#endif
    return nr == SYS_ppoll;
}

}  // namespace

bool gone(pid_t pid) {
    const auto state = state_of(pid);
    // No stat file, meaning no such process, counts as gone, and so does a zombie.
    return !state || *state == 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool stop_while_it_waits(pid_t pid, std::chrono::seconds limit) {
    // Seen in poll, stopped, and seen in it again once stopped: it was stopped there.
    return eventually(
        [pid] {
            // A failed kill counts as a miss, and eventually retries after 50 ms.
            if (!in_poll(pid) || ::kill(pid, SIGSTOP) != 0)
                return false;
            // A loaded machine may take a while to run the stop: only a
            // process seen stopped is known to stay where it is seen.
            for (int i = 0; i < 2000 && state_of(pid) != 'T'; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Checked again after the stop: a process that left poll between the first check and
            // the stop gets SIGCONT and is tried again.
            if (state_of(pid) == 'T' && in_poll(pid))
                return true;
            ::kill(pid, SIGCONT);
            return false;
        },
        limit);
}

}  // namespace testsupport
