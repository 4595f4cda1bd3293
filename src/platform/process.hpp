#pragma once
// Minimal process facts from the operating system, and the one reader of each
// of them. Callers pass ids that have already been checked to fit a positive
// pid_t. What says "without allocating" is safe in a forked child too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

// One process as the parent walk sees it.
struct ProcessEntry {
    std::uint32_t parent = 0;
    std::string name;
};

// Largest id that is a positive pid_t; 0 and larger values must never reach
// kill(): kill(0, ...) hits our own group and kill(-1, ...) every process of ours.
bool is_signalable_pid(std::uint32_t pid);

std::uint32_t current_pid();

// kill(pid, 0) succeeds or says EPERM (exists, not ours), and the process has
// not ended: a zombie (ended, not yet reaped) passes kill(pid, 0) but is dead.
bool probe_alive(std::uint32_t pid);

// SIGKILL; failures are ignored.
void kill_hard(std::uint32_t pid);

// SIGTERM, so the process may end in its own way; failures are ignored.
void terminate_soft(std::uint32_t pid);

// The process is ours to signal: kill(pid, 0) succeeds and its real uid is our
// real uid (root passes kill(pid, 0) for everyone's). Pid 1 never is: the
// system's (or a container's) init is not ours to end.
bool may_signal(std::uint32_t pid);

// The real uid of a process, when it exists and can be read.
std::optional<std::uint32_t> real_uid(std::uint32_t pid);

// The argument vector a process was started with (argv[0] first), when it
// exists and can be read.
std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid);

// When the process started, in whole seconds since the epoch, when it exists
// and can be read (its start after boot plus the boot time; the kernel keeps
// both to the clock tick, so expect a second of play).
std::optional<std::int64_t> start_time(std::uint32_t pid);

// Ids of the running processes of the effective user.
std::vector<std::uint32_t> own_processes();

// The processes /proc lists, one pid at a time, read without allocating.
class ProcessList {
public:
    ProcessList();
    ~ProcessList();
    ProcessList(const ProcessList&) = delete;
    ProcessList& operator=(const ProcessList&) = delete;
    // False when /proc could not be read.
    bool open() const { return dir_ >= 0; }
    // The next pid listed, 0 once none is left.
    std::uint32_t next();
    // /proc itself, to look at a listed pid's entry by its name.
    int dir() const { return dir_; }

private:
    int dir_ = -1;
    long size_ = 0;
    long at_ = 0;
    alignas(8) char buf_[8192];
};

// What a process's stat line tells, as far as we ask.
struct Stat {
    char state = 0;  // 'R', 'S', ...; 'Z', 'X' or 'x' once it has ended
    long parent = 0;
    long group = 0;
    long session = 0;
    std::optional<std::uint64_t> start_ticks;  // its start, in clock ticks after boot
    // Where its argument and environment areas lie; 0 unless it is ours to trace.
    unsigned long arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
    char name[64] = {};  // its executable's name as the line gives it
    // Ended, waiting to be reaped (a zombie) or going.
    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The stat line of a process, read and split without allocating, when it
// exists and can be read.
bool read_stat(std::uint32_t pid, Stat& out);

// This process's own stat line, read and split without allocating.
bool read_own_stat(Stat& out);

// Real, effective, saved and file-system uid of a process.
struct Uids {
    std::uint32_t real = 0, effective = 0, saved = 0, filesystem = 0;
};

// The uids of a process, when it exists and can be read.
std::optional<Uids> read_uids(std::uint32_t pid);

// The thread group `pid` belongs to, when it exists and can be read: the pid
// itself for a process, its process's pid for a thread of one (whose id
// /proc shows too, and kill() takes as its process's).
std::optional<std::uint32_t> thread_group(std::uint32_t pid);

// As much of an environment as is read: a larger one (only a process that
// rewrote its own can have one, exec takes far less) is cut here.
inline constexpr std::size_t ENVIRONMENT_CAP = std::size_t{8} << 20;

// Whether an environment entry ("K=V") is one named `name`. Without allocating.
inline bool entry_named(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// An environment as /proc shows it: NUL-separated "K=V" entries in its order.
struct Environment {
    std::string block;
    // The value of the first entry named `name`, the one getenv() gives.
    std::optional<std::string_view> value(std::string_view name) const;
    // Whether one of its entries is `entry` ("K=V") whole.
    bool holds(std::string_view entry) const;
};

// The environment a process was started with, when it exists and we may read
// it (a process of ours); a zombie's is empty.
std::optional<Environment> read_environment(std::uint32_t pid);

// The current directory of a process, when it exists and can be read.
std::optional<std::filesystem::path> read_cwd(std::uint32_t pid);

// The executable file a process runs (the kernel's view: a file replaced or
// removed since reads "<path> (deleted)"), when it exists and can be read.
std::optional<std::filesystem::path> read_executable(std::uint32_t pid);

// The running executable's path; nothing when the system can't tell.
std::optional<std::filesystem::path> current_executable();

// Parent id and executable name of a process, when it exists and can be read.
std::optional<ProcessEntry> read_entry(std::uint32_t pid);

// A handle on one process that names it for as long as the handle lives,
// whatever its pid holds later: what is read of the pid once the handle is
// open is read of the process the handle names, or of none. Without
// allocating.
class PidFd {
public:
    PidFd() = default;
    // Opens a handle on `pid`; error() tells why none opened.
    explicit PidFd(std::uint32_t pid);
    PidFd(PidFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), error_(o.error_) {}
    PidFd& operator=(PidFd&& o) noexcept;
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    ~PidFd() { reset(); }
    bool open() const { return fd_ >= 0; }
    // The errno of a failed open (ENOSYS: a kernel without these handles).
    int error() const { return error_; }
    // For poll(): readable once the process has ended.
    int get() const { return fd_; }
    void reset();
    // Sends `sig` to the process; true when the signal went.
    bool signal(int sig) const;
    // Sends `sig` only when `still()`, asked once the handle is open, finds
    // the pid still the process meant: one whose pid went to another in
    // between is never hit. True when the signal went.
    template <typename Still>
    bool signal_if_still(int sig, Still&& still) const {
        return open() && still() && signal(sig);
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace platform::process
