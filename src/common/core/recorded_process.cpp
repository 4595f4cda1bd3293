#include "common/core/recorded_process.hpp"

#include <algorithm>

#include "common/core/kivery.hpp"
#include "common/core/process.hpp"
#include "common/core/time.hpp"
#include "platform/process.hpp"

namespace common::core::recorded_process {

namespace {
// Start times come from the kernel to the clock tick, stamps to the second:
// a process that started this little after its record still counts as the
// recorded one. A pid freed and reused within it is not a real risk.
constexpr std::int64_t START_SLACK_SECS = 2;

// What a record may tell a process by: the coding-agent CLI (by the ancestor
// walk's own name test), a zor executable whose command is one of zor's
// long-lived ones, or anything else.
enum class Kind { Agent, Own, Other };

// Nothing when the process can no longer be read.
std::optional<Kind> kind_of(std::uint32_t pid) {
    namespace process = platform::process;
    auto entry = process::read_entry(pid);
    if (entry && common::core::process::name_starts_with_claude(entry->name))
        return Kind::Agent;
    auto exe = process::read_executable(pid);
    auto argv = process::read_cmdline(pid);
    if (!entry && !exe)
        return std::nullopt;
    if (!exe || executable_file_name(*exe) != ZOR_EXECUTABLE || !argv || argv->size() < 2)
        return Kind::Other;
    const bool own = std::find(std::begin(OWN_COMMANDS), std::end(OWN_COMMANDS), (*argv)[1]) != std::end(OWN_COMMANDS);
    return own ? Kind::Own : Kind::Other;
}
}  // namespace

Verdict check(const Recorded& recorded) {
    namespace process = platform::process;
    const std::uint32_t pid = recorded.pid;
    if (!process::is_signalable_pid(pid))
        return Verdict::Gone;
    if (pid == process::current_pid())
        return Verdict::Ourselves;
    if (!process::probe_alive(pid))
        return Verdict::Gone;
    // A thread's id names it in /proc and to kill() as its whole process, but
    // no record names a thread: the recorded process that had the id is gone.
    if (auto group = process::thread_group(pid); !group)
        return Verdict::Gone;
    else if (*group != pid)
        return Verdict::Replaced;
    // A record can't have been written later than now: a time ahead of the
    // clock is forged or broken, and such a record proves no process.
    std::optional<std::int64_t> written_at = recorded.written_at;
    const bool ahead = written_at && *written_at > time::now_epoch_secs() + START_SLACK_SECS;
    if (ahead)
        written_at.reset();
    if (!written_at && recorded.args_prefix.empty())
        return Verdict::Unverifiable;
    // Started after the earliest instant the record may have been written,
    // but not after the latest: the time alone proves nothing either way.
    bool time_in_doubt = false;
    if (written_at) {
        auto started = process::start_time(pid);
        if (!started)
            return Verdict::Gone;
        if (*started > recorded.written_at_latest.value_or(*written_at) + START_SLACK_SECS)
            return Verdict::Replaced;
        time_in_doubt = *started > *written_at + START_SLACK_SECS;
    }
    // Past the start time, which anyone may read: pid 1, or another user's
    // process that was already running, is alive for all we know, and not
    // ours to signal. Its executable is not ours to read either.
    if (!process::may_signal(pid))
        return Verdict::NotOurs;
    if (recorded.executable_name) {
        auto exe = process::read_executable(pid);
        if (!exe)
            return Verdict::Gone;
        if (executable_file_name(*exe) != *recorded.executable_name)
            return Verdict::Replaced;
    }
    if (!recorded.args_prefix.empty()) {
        // A process that just ended has no command line.
        auto argv = process::read_cmdline(pid);
        if (!argv)
            return Verdict::Gone;
        const auto& want = recorded.args_prefix;
        if (argv->size() < want.size() + 1 || !std::equal(want.begin(), want.end(), argv->begin() + 1))
            return Verdict::Replaced;
    }
    if (ahead)
        return Verdict::Unverifiable;
    const auto kind = kind_of(pid);
    if (recorded.agent_or_own && !kind)
        return Verdict::Gone;
    // A poll or wrapper keeps the files of the home its environment names: a
    // copied or restored tree's record may name one of the tree it came from.
    if (kind == Kind::Own && !of_this_home(pid))
        return Verdict::OtherHome;
    if (recorded.agent_or_own && kind == Kind::Other)
        return Verdict::Foreign;
    return time_in_doubt ? Verdict::Unverifiable : Verdict::Same;
}

Recorded written_within(std::uint32_t pid, const std::optional<time::TimeSpan>& written) {
    Recorded r;
    r.pid = pid;
    if (written) {
        r.written_at = written->earliest;
        r.written_at_latest = written->latest;
    }
    return r;
}

Recorded perch_process(std::uint32_t pid, const std::optional<time::TimeSpan>& written) {
    Recorded r = written_within(pid, written);
    r.agent_or_own = true;
    return r;
}

bool keeps_home(std::uint32_t pid, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    auto env = platform::process::read_environment(pid);
    if (!env)
        return false;
    auto theirs = kivery::root_named_by([&](const std::string& name) -> std::optional<std::string> {
        auto value = env->value(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    });
    if (!theirs)
        return false;
    fs::path named = std::move(*theirs);
    if (named.is_relative()) {
        auto cwd = platform::process::read_cwd(pid);
        if (!cwd)
            return false;
        named = *cwd / named;
    }
    std::error_code ec;
    return fs::equivalent(named, root, ec) && !ec;
}

bool of_this_home(std::uint32_t pid) {
    // Read, not made: a check has nothing to create.
    auto mine = kivery::root_named_by(kivery::process_env);
    return mine && keeps_home(pid, *mine);
}

std::string executable_file_name(const std::filesystem::path& exe) {
    constexpr std::string_view deleted = " (deleted)";
    std::string name = exe.filename().string();
    if (name.ends_with(deleted))
        name.resize(name.size() - deleted.size());
    return name;
}

bool is_gone(const Recorded& recorded) {
    const auto verdict = check(recorded);
    return verdict == Verdict::Gone || verdict == Verdict::Replaced;
}

std::string_view describe(Verdict verdict) {
    switch (verdict) {
        case Verdict::Same: return "still the recorded process";
        case Verdict::Gone: return "no longer running";
        case Verdict::Ourselves: return "this process itself";
        case Verdict::NotOurs: return "not ours to signal";
        case Verdict::Replaced: return "held by another process now";
        case Verdict::Unverifiable: return "not verifiable from its record";
        case Verdict::Foreign: return "neither the coding-agent CLI nor a poll or wrapper of zor";
        case Verdict::OtherHome: return "a poll or wrapper of zor in another home tree";
    }
    return "not verifiable from its record";
}

}  // namespace common::core::recorded_process
