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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::process {

namespace {
static_assert(sizeof(pid_t) == 4, "process ids are 32-bit here");

// /proc files report a size of 0, so they are read until read() says the end;
// a process that goes away mid-read gives nothing rather than a cut text.
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The fields of /proc/<pid>/stat after "pid (comm)", which may hold blanks
// and parentheses itself: they resume after the last ')'.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::vector<std::string> fields;
    std::istringstream in(stat->substr(close + 1));
    for (std::string f; in >> f;)
        fields.push_back(std::move(f));
    return fields;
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
    auto fields = stat_fields(pid);
    if (!fields || fields->empty())  // gone since, or no /proc to tell by
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    const std::string& state = fields->front();
    return state == "Z" || state == "X" || state == "x";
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
    if (!is_signalable_pid(pid))
        return std::nullopt;
    auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        std::uint64_t real = 0;
        if (!(fields >> real) || real > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::uint32_t>(real);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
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
    if (!is_signalable_pid(pid))
        return std::nullopt;
    // Field 22 of stat, the 20th after the command: clock ticks after boot.
    auto fields = stat_fields(pid);
    auto boot = boot_time();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!fields || fields->size() < 20 || !boot || ticks <= 0)
        return std::nullopt;
    const auto& start = (*fields)[19];
    if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos || start.size() > 18)
        return std::nullopt;
    return *boot + std::stoll(start) / ticks;
}

std::vector<std::uint32_t> own_processes() {
    std::vector<std::uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        const char* name = entry->d_name;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec != std::errc() || *end != '\0' || !is_signalable_pid(pid))
            continue;
        // /proc/<pid> belongs to the process's user.
        struct stat st{};
        if (::fstatat(::dirfd(proc), name, &st, 0) == 0 && st.st_uid == me)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_environment(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!raw)
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> env;
    for (std::size_t at = 0; at < raw->size();) {
        const std::size_t end = std::min(raw->find('\0', at), raw->size());
        const std::string_view entry = std::string_view(*raw).substr(at, end - at);
        if (auto eq = entry.find('='); eq != std::string_view::npos && eq > 0)
            env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        at = end + 1;
    }
    return env;
}

std::optional<std::filesystem::path> read_cwd(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

std::optional<std::filesystem::path> read_executable(std::uint32_t pid) {
    if (!is_signalable_pid(pid))
        return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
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
    if (!is_signalable_pid(pid))
        return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_proc_file(dir + "/stat");
    if (!stat)
        return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
    // the fields resume after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::size_t pos = close + 1;
    auto skip_blanks = [&] {
        while (pos < stat->size() && (*stat)[pos] == ' ')
            ++pos;
    };
    skip_blanks();
    while (pos < stat->size() && (*stat)[pos] != ' ')  // state
        ++pos;
    skip_blanks();
    std::uint64_t ppid = 0;
    bool digits = false;
    while (pos < stat->size() && (*stat)[pos] >= '0' && (*stat)[pos] <= '9') {
        ppid = ppid * 10 + static_cast<std::uint64_t>((*stat)[pos] - '0');
        digits = true;
        if (ppid > UINT32_MAX)
            return std::nullopt;
        ++pos;
    }
    if (!digits)
        return std::nullopt;
    ProcessEntry entry;
    entry.parent = static_cast<std::uint32_t>(ppid);
    if (auto comm = read_proc_file(dir + "/comm")) {
        entry.name = *comm;
        while (!entry.name.empty() && (entry.name.back() == '\n' || entry.name.back() == '\r'))
            entry.name.pop_back();
    } else {
        auto open = stat->find('(');
        if (open != std::string::npos && open < close)
            entry.name = stat->substr(open + 1, close - open - 1);
    }
    return entry;
}

}  // namespace platform::process
