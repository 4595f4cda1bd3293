#include "platform/spawn_mark.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace platform::spawn_mark {
namespace {

constexpr std::size_t ENVIRONMENT_CAP = std::size_t{8} << 20;

class PidFd {
public:
    explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    ~PidFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    bool kill() const { return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0; }

private:
    int fd_;
};

std::optional<std::string> read_all(const std::string& path, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    ssize_t got;
    while (text.size() < cap && (got = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The environment `pid` started with, as /proc shows it (NUL-separated "K=V"
// entries; a zombie shows none). Only a process we may look into shows it.
std::optional<std::string> environment_of(std::uint32_t pid) {
    return read_all("/proc/" + std::to_string(pid) + "/environ", ENVIRONMENT_CAP);
}

// The value of the first entry that names `name`.
std::optional<std::string_view> value_in(std::string_view env, std::string_view name) {
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        const std::string_view entry = env.substr(at, end - at);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

bool holds(std::string_view env, std::string_view entry) {
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        if (env.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Real, effective, saved and file uid of `pid` are all ours: as root, a
// process that took on another user (or one started set-uid) is not ours.
bool wholly_ours(std::uint32_t pid) {
    const auto status = read_all("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
    if (!status) return false;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return false;
    const uid_t me = ::geteuid();
    const char* c = status->data() + at + 5;
    const char* end = status->data() + status->size();
    for (int i = 0; i < 4; ++i) {
        while (c < end && (*c == ' ' || *c == '\t')) ++c;
        unsigned long uid = 0;
        auto [next, ec] = std::from_chars(c, end, uid);
        if (ec != std::errc() || next == c || uid != me) return false;
        c = next;
    }
    return true;
}

// The starter's pid of a tag "<pid>-<n>-<clock>".
std::optional<std::uint32_t> starter_of(std::string_view tag) {
    std::uint32_t parts[3] = {0, 0, 0};
    const char* c = tag.data();
    const char* end = tag.data() + tag.size();
    for (int i = 0; i < 3; ++i) {
        std::uint64_t value = 0;
        auto [next, ec] = std::from_chars(c, end, value);
        if (ec != std::errc() || next == c) return std::nullopt;
        if (i == 0) parts[0] = value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
        c = next;
        if (i < 2 && (c == end || *c++ != '-')) return std::nullopt;
    }
    if (c != end || !process::is_signalable_pid(parts[0])) return std::nullopt;
    return parts[0];
}

std::optional<RunMark> mark_of(std::uint32_t pid) {
    const auto env = environment_of(pid);
    if (!env) return std::nullopt;
    const auto tag = value_in(*env, RUN_TAG_ENV);
    if (!tag) return std::nullopt;
    const auto starter = starter_of(*tag);
    if (!starter) return std::nullopt;
    return RunMark{pid, std::string(*tag), std::string(value_in(*env, RUN_OWNER_ENV).value_or("")), *starter};
}

}  // namespace

std::vector<RunMark> marked_processes() {
    std::vector<RunMark> out;
    for (std::uint32_t pid : process::own_processes())
        if (pid != process::current_pid() && wholly_ours(pid))
            if (auto mark = mark_of(pid)) out.push_back(std::move(*mark));
    return out;
}

bool end_marked(const RunMark& mark) {
    if (!process::is_signalable_pid(mark.pid)) return false;
    // Opened before the mark is read again: the pidfd then names the process
    // whose mark we read, whatever the pid holds later.
    const PidFd fd(static_cast<pid_t>(mark.pid));
    if (!fd.open()) return false;
    const auto again = mark_of(mark.pid);
    if (!again || again->tag != mark.tag || again->owner != mark.owner || !wholly_ours(mark.pid)) return false;
    return fd.kill();
}

void end_tagged(std::string_view entry, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        int found = 0;
        for (std::uint32_t pid : process::own_processes()) {
            if (pid == process::current_pid()) continue;
            const auto env = environment_of(pid);
            if (!env || !holds(*env, entry)) continue;
            const PidFd fd(static_cast<pid_t>(pid));
            if (!fd.open()) continue;
            const auto again = environment_of(pid);
            if (again && holds(*again, entry) && wholly_ours(pid)) {
                ++found;
                (void)fd.kill();
            }
        }
        if (found == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace platform::spawn_mark
