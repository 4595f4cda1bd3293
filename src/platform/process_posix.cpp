#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::process {

namespace {
static_assert(sizeof(pid_t) == 4, "process ids are 32-bit here");

// "/proc/<pid>/<file>", built without allocating.
struct ProcPath {
    char text[48];
    ProcPath(std::uint32_t pid, const char* file) {
        std::memcpy(text, "/proc/", 6);
        char* at = std::to_chars(text + 6, text + 20, pid).ptr;
        *at++ = '/';
        while (*file)
            *at++ = *file++;
        *at = '\0';
    }
    const char* c_str() const { return text; }
};

// Reads `fd` into `buf` until its end or `size` bytes, without allocating;
// the count, or -1 on an error.
long read_fill(int fd, char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

// /proc files report a size of 0, so they are read until read() says the end
// (or `cap` is reached); a process that goes away mid-read gives nothing
// rather than a cut text.
std::optional<std::string> read_proc_file(const char* path, std::size_t cap = SIZE_MAX) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[8192];
    while (text.size() < cap) {
        const long n = read_fill(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf)
            break;  // the end
    }
    ::close(fd);
    return text;
}

// A status file is a few lines; anything near this is not one.
constexpr std::size_t STATUS_CAP = 64 * 1024;

// The numbers after `key` ("\nUid:", say) on a process's status line, as
// many as `values` holds; false when the process or the line can't be read.
// The name line above them shows a line break in the name escaped.
template <std::size_t count>
bool status_numbers(std::uint32_t pid, std::string_view key, std::uint32_t (&values)[count]) {
    if (!is_signalable_pid(pid))
        return false;
    auto status = read_proc_file(ProcPath(pid, "status").c_str(), STATUS_CAP);
    if (!status)
        return false;
    const auto at = status->find(key);
    if (at == std::string::npos)
        return false;
    const char* c = status->data() + at + key.size();
    const char* end = status->data() + status->size();
    for (auto& value : values) {
        while (c < end && (*c == ' ' || *c == '\t'))
            ++c;
        auto [next, ec] = std::from_chars(c, end, value);
        if (ec != std::errc() || next == c)
            return false;
        c = next;
    }
    return true;
}

// A number that is the whole of `text`.
template <typename Number>
bool whole_number(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::int64_t> boot_time() {
    auto stat = read_proc_file("/proc/stat");
    if (!stat)
        return std::nullopt;
    std::istringstream in(*stat);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("btime ")) {
            std::int64_t secs = 0;
            auto [end, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), secs);
            return ec == std::errc() ? std::optional<std::int64_t>(secs) : std::nullopt;
        }
    return std::nullopt;
}

// A process that has ended waits as a zombie until its parent reaps it (for
// ever under an init that does not reap); kill(pid, 0) still succeeds on it.
bool has_ended(std::uint32_t pid) {
    Stat st;
    if (!read_stat(pid, st))  // gone since, or no /proc to tell by
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return st.ended();
}
}  // namespace

bool is_signalable_pid(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

bool probe_alive(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    return !has_ended(pid);
}

void kill_hard(std::uint32_t pid) {
    if (is_signalable_pid(pid))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void terminate_soft(std::uint32_t pid) {
    if (is_signalable_pid(pid))
        ::kill(static_cast<pid_t>(pid), SIGTERM);
}

bool may_signal(std::uint32_t pid) {
    if (!is_signalable_pid(pid) || pid == 1 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    // kill(pid, 0) asks only whether we could; as root we always could.
    auto uid = real_uid(pid);
    return uid && *uid == static_cast<std::uint32_t>(::getuid());
}

std::optional<std::uint32_t> real_uid(std::uint32_t pid) {
    auto uids = read_uids(pid);
    if (!uids)
        return std::nullopt;
    return uids->real;
}

std::optional<Uids> read_uids(std::uint32_t pid) {
    std::uint32_t values[4] = {0, 0, 0, 0};
    if (!status_numbers(pid, "\nUid:", values))
        return std::nullopt;
    return Uids{values[0], values[1], values[2], values[3]};
}

std::optional<std::uint32_t> thread_group(std::uint32_t pid) {
    std::uint32_t group[1] = {0};
    if (!status_numbers(pid, "\nTgid:", group))
        return std::nullopt;
    return group[0];
}

std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    auto raw = read_proc_file(ProcPath(pid, "cmdline").c_str());
    // A zombie or kernel thread has an empty command line.
    if (!raw || raw->empty())
        return std::nullopt;
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < raw->size()) {
        auto nul = raw->find('\0', start);
        if (nul == std::string::npos)
            nul = raw->size();
        argv.push_back(raw->substr(start, nul - start));
        start = nul + 1;
    }
    return argv;
}

std::optional<std::int64_t> start_time(std::uint32_t pid) {
    Stat st;
    auto boot = boot_time();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!read_stat(pid, st) || !st.start_ticks || !boot || ticks <= 0)
        return std::nullopt;
    return *boot + static_cast<std::int64_t>(*st.start_ticks / static_cast<std::uint64_t>(ticks));
}

std::vector<std::uint32_t> own_processes() {
    std::vector<std::uint32_t> pids;
    ProcessList list;
    const uid_t me = ::geteuid();
    while (const std::uint32_t pid = list.next()) {
        // /proc/<pid> belongs to the process's user.
        struct stat st{};
        if (::fstatat(list.dir(), std::to_string(pid).c_str(), &st, 0) == 0 && st.st_uid == me)
            pids.push_back(pid);
    }
    return pids;
}

ProcessList::ProcessList() : dir_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ProcessList::~ProcessList() {
    if (dir_ >= 0)
        ::close(dir_);
}

std::uint32_t ProcessList::next() {
    // getdents64's records, read by hand: readdir() may allocate.
    struct Entry {
        unsigned long long ino;
        long long next;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    while (dir_ >= 0) {
        if (at_ >= size_) {
            size_ = ::syscall(SYS_getdents64, dir_, buf_, sizeof buf_);
            at_ = 0;
            if (size_ <= 0)
                return 0;
        }
        const auto* e = reinterpret_cast<const Entry*>(buf_ + at_);
        at_ += e->reclen;
        std::uint32_t pid = 0;
        const char* name = e->name;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec == std::errc() && *end == '\0' && is_signalable_pid(pid))
            return pid;
    }
    return 0;
}

namespace {
bool read_stat_at(const char* path, Stat& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A stat line is some 300 bytes, never much above 1000.
    char buf[2048];
    const long size = read_fill(fd, buf, sizeof buf);
    ::close(fd);
    if (size < 0)
        return false;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses,
    // so the fields resume after the last ')'.
    const std::string_view line(buf, static_cast<std::size_t>(size));
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    out = Stat{};
    const std::string_view name = line.substr(open + 1, std::min(close - open - 1, sizeof out.name - 1));
    std::memcpy(out.name, name.data(), name.size());
    // Fields numbered as proc(5) numbers them: the state is the third.
    int field = 2;
    bool whole = false;  // state, parent, group and session read
    for (std::size_t at = close + 1; at < line.size() && line[at] == ' ';) {
        ++field;
        const std::size_t end = line.find_first_of(" \n", at + 1);
        // A field with no blank or line end after it may be cut: no field.
        if (end == std::string_view::npos)
            break;
        const std::string_view text = line.substr(at + 1, end - at - 1);
        at = end;
        switch (field) {
            case 3:
                if (text.empty())
                    return false;
                out.state = text.front();
                break;
            case 4:
                if (!whole_number(text, out.parent))
                    return false;
                break;
            case 5:
                if (!whole_number(text, out.group))
                    return false;
                break;
            case 6:
                if (!whole_number(text, out.session))
                    return false;
                whole = true;
                break;
            case 22:
                if (std::uint64_t ticks = 0; whole_number(text, ticks))
                    out.start_ticks = ticks;
                break;
            case 48: (void)whole_number(text, out.arg_start); break;
            case 49: (void)whole_number(text, out.arg_end); break;
            case 50: (void)whole_number(text, out.env_start); break;
            case 51: (void)whole_number(text, out.env_end); break;
            default: break;
        }
    }
    return whole;
}
}  // namespace

bool read_stat(std::uint32_t pid, Stat& out) {
    return is_signalable_pid(pid) && read_stat_at(ProcPath(pid, "stat").c_str(), out);
}

bool read_own_stat(Stat& out) {
    // By "self": /proc may be another pid namespace's, where our pid is another's.
    return read_stat_at("/proc/self/stat", out);
}

std::optional<std::string_view> Environment::value(std::string_view name) const {
    if (name.empty())
        return std::nullopt;
    const std::string_view env = block;
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        const std::string_view entry = env.substr(at, end - at);
        if (entry_named(entry, name))
            return entry.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

bool Environment::holds(std::string_view entry) const {
    const std::string_view env = block;
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        if (env.substr(at, end - at) == entry)
            return true;
        at = end + 1;
    }
    return false;
}

std::optional<Environment> read_environment(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    auto raw = read_proc_file(ProcPath(pid, "environ").c_str(), ENVIRONMENT_CAP);
    if (!raw)
        return std::nullopt;
    return Environment{std::move(*raw)};
}

std::optional<std::filesystem::path> read_cwd(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink(ProcPath(pid, "cwd").c_str(), ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

std::optional<std::filesystem::path> read_executable(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(ProcPath(pid, "exe").c_str(), ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe;
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
        return std::nullopt;
    return self;
}

std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
    Stat st;
    if (!read_stat(pid, st) || st.parent < 0 || st.parent > static_cast<long>(UINT32_MAX))
        return std::nullopt;
    ProcessEntry entry;
    entry.parent = static_cast<std::uint32_t>(st.parent);
    if (auto comm = read_proc_file(ProcPath(pid, "comm").c_str())) {
        entry.name = *comm;
        while (!entry.name.empty() && (entry.name.back() == '\n' || entry.name.back() == '\r'))
            entry.name.pop_back();
    } else {
        entry.name = st.name;
    }
    return entry;
}

PidFd::PidFd(std::uint32_t pid) {
    if (!is_signalable_pid(pid)) {
        error_ = EINVAL;
        return;
    }
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd_ < 0)
        error_ = errno;
}

PidFd& PidFd::operator=(PidFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        error_ = o.error_;
    }
    return *this;
}

void PidFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool PidFd::signal(int sig) const {
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

}  // namespace platform::process
