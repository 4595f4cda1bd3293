#include "platform/spawn_mark.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "platform/process.hpp"

namespace platform::spawn_mark {
namespace {

// Real, effective, saved and file uid of `pid` are all ours: as root, a
// process that took on another user (or one started set-uid) is not ours.
bool wholly_ours(std::uint32_t pid) {
    const auto uids = process::read_uids(pid);
    const uid_t me = ::geteuid();
    return uids && uids->real == me && uids->effective == me && uids->saved == me && uids->filesystem == me;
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

// The mark in the environment `pid` started with; a zombie shows none.
std::optional<RunMark> mark_of(std::uint32_t pid) {
    const auto env = process::read_environment(pid);
    if (!env) return std::nullopt;
    const auto tag = env->value(RUN_TAG_ENV);
    if (!tag) return std::nullopt;
    const auto starter = starter_of(*tag);
    if (!starter) return std::nullopt;
    return RunMark{pid, std::string(*tag), std::string(env->value(RUN_OWNER_ENV).value_or("")), *starter};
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
    const process::PidFd fd(mark.pid);
    return fd.signal_if_still(SIGKILL, [&] {
        const auto again = mark_of(mark.pid);
        return again && again->tag == mark.tag && again->owner == mark.owner && wholly_ours(mark.pid);
    });
}

std::size_t end_all_marked(const std::function<bool(const RunMark&)>& which, std::chrono::milliseconds patience) {
    std::set<std::uint32_t> ended;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        bool signalled = false;
        for (const auto& mark : marked_processes())
            if (which(mark) && end_marked(mark)) {
                signalled = true;
                ended.insert(mark.pid);
            }
        if (!signalled) break;
        // One killed is gone once it is reaped or a zombie, and a zombie
        // shows no mark: the next look finds the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended.size();
}

void end_tagged(std::string_view tag, std::chrono::milliseconds patience) {
    (void)end_all_marked([tag](const RunMark& mark) { return mark.tag == tag; }, patience);
}

}  // namespace platform::spawn_mark
