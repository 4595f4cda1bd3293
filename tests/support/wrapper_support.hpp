#pragma once
// Small helpers of the wrapper tests: waiting with a deadline, finding and
// ending the processes of this test's home tree by an argument, reading what
// reached a perch or sessions.log, and a World that stands in for every child
// of the wrapper loop.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace wrapper_test {

using testsupport::eventually;

// Live processes of the home tree at `home` (by the root their own
// environment names) whose argv[1] is `first` (any when empty) and that carry
// `needle` as a later argument. Another test's process with the same
// arguments, or the user's own, keeps its files elsewhere and is not counted.
inline std::vector<std::uint32_t> processes_with_arg(const std::string& first, const std::string& needle,
                                                     const std::filesystem::path& home) {
    std::vector<std::uint32_t> out;
    for (const auto pid : platform::process::own_processes()) {
        auto argv = platform::process::read_cmdline(pid);
        if (!argv || argv->size() < 3 || (!first.empty() && (*argv)[1] != first))
            continue;
        if (std::find(argv->begin() + 2, argv->end(), needle) != argv->end() &&
            common::core::recorded_process::keeps_home(pid, home))
            out.push_back(pid);
    }
    return out;
}

// processes_with_arg of this test's own home tree.
inline std::vector<std::uint32_t> processes_with_arg(const std::string& first, const std::string& needle) {
    return processes_with_arg(first, needle, common::core::kivery::ver_ezud());
}

// SIGKILLs `pid` while it is still a process of the home tree at `home`: one
// whose pid went to another process meanwhile is never hit.
inline void kill_if_of_home(std::uint32_t pid, const std::filesystem::path& home) {
    const platform::process::PidFd process(pid);
    (void)process.signal_if_still(SIGKILL, [&] { return common::core::recorded_process::keeps_home(pid, home); });
}

// A pid that names no process: a child that has already been reaped.
inline std::uint32_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// Bodies still queued for `id`, oldest first.
inline std::vector<std::string> spooled(const std::string& id) {
    std::vector<std::string> out;
    if (auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()))
        for (const auto& r : *rows)
            out.push_back(r.body);
    return out;
}

inline std::vector<common::tracked::session::SessionEntry> session_rows(const std::string& id) {
    return common::tracked::session::parse_session_lines(
        testsupport::read_file(common::core::kivery::agent_worktree_path(id) / "sessions.log").value_or(""));
}

// Ends whatever a failed test left running for `self` in the home tree that
// was the test's when the guard was made, also when the guard outlives it.
struct StopOnExit {
    std::string self;
    std::filesystem::path home = common::core::kivery::ver_ezud();
    ~StopOnExit() {
        std::error_code ec;
        if (!std::filesystem::is_directory(home, ec))
            return;
        {
            testsupport::EnvGuard env;
            env.set("VER_EZUD", home.string());
            testsupport::run_zor({"live", "stop", self});
        }
        for (auto pid : processes_with_arg("_psyche-wrapper", self, home))
            kill_if_of_home(pid, home);
    }
};

// The stand-in's calls whose standard input holds `needle`.
inline std::vector<testsupport::FakeCall> calls_with_input(const testsupport::FakeClaude& fake,
                                                           const std::string& needle) {
    std::vector<testsupport::FakeCall> out;
    for (auto& c : fake.calls())
        if (c.input && c.input->find(needle) != std::string::npos)
            out.push_back(c);
    return out;
}

inline std::string wrapper_log(const std::string& self) {
    return testsupport::read_file(live::wrapper::wrapper::wrapper_log_path(self)).value_or("no wrapper log");
}

inline std::optional<testsupport::FakeCall> call_with(const testsupport::FakeClaude& fake, const std::string& flag) {
    for (auto& c : fake.calls())
        if (c.has_arg(flag))
            return c;
    return std::nullopt;
}

// The built zor as its version 9.9.9 would be (the newer_zor fixture, which
// answers as zor 9.9.9), installed as the plugin's newer build where the
// hand-off probe looks; returns its path.
inline std::filesystem::path install_newer_build(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const fs::path install = root / "plugins" / "cache" / "zoz" / "9.9.9";
    const fs::path newer = live::wrapper::handoff::installed_executable(install);
    fs::create_directories(newer.parent_path());
    fs::create_hard_link(fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor", newer);
    fs::permissions(newer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    testsupport::write_file(
        live::wrapper::handoff::plugin_manifest_path(),
        nlohmann::json{{"version", 2}, {"plugins", {{"zoz@morvat", {{{"installPath", install.string()}}}}}}}.dump());
    return newer;
}

constexpr const char* SELF = "t";
constexpr const char* PSYCHE = "t-psyche";
// Self's coding-agent session in its info.json.
constexpr const char* SELF_SESSION = "5e1f5e1f-0000-4000-8000-00000000aaaa";

// One scripted inner poll: its exit code, its output and what happens meanwhile.
struct Poll {
    int exit_code = 0;
    std::string out;
    std::function<void()> side_effect = {};
};

// One CLI answer: what it prints and its exit code.
struct Answer {
    std::string out;
    int exit_code = 0;
    bool timed_out = false;  // the run hit its time limit (out is then dropped)
};

// Scripted inner polls, a recording coding-agent CLI, and recorders for the
// waited `_echo-commune` run, the detached children and the grace sleep.
class World {
public:
    std::deque<Poll> polls;
    std::function<Answer(const common::core::spawn::ChildSpec&)> cli = [](const common::core::spawn::ChildSpec&) {
        return Answer{"ok"};
    };
    std::function<Answer(const common::core::spawn::ChildSpec&)> echo_run = [](const common::core::spawn::ChildSpec&) {
        return Answer{};
    };
    // Answers a detached start: a pid, or nothing for a failed start.
    std::function<std::optional<std::uint32_t>(const common::core::spawn::ChildSpec&)> detach =
        [](const common::core::spawn::ChildSpec&) { return std::optional<std::uint32_t>(4242); };
    std::function<void(std::chrono::milliseconds)> on_sleep = [](std::chrono::milliseconds) {};
    std::optional<std::filesystem::path> handoff_target;
    // The wrapper's wall clock: `clock_at` (the real clock when unset) plus
    // `clock_ahead`. A test that counts seconds sets `clock_at`, so no second
    // passes unless it says so.
    std::optional<std::chrono::system_clock::time_point> clock_at;
    std::chrono::seconds clock_ahead{0};

    std::vector<common::core::spawn::ChildSpec> poll_specs;
    std::vector<common::core::spawn::ChildSpec> cli_specs;
    std::vector<common::core::spawn::ChildSpec> echo_specs;
    std::vector<common::core::spawn::ChildSpec> detached;
    std::vector<std::chrono::milliseconds> sleeps;

    live::wrapper::wrapper::Seams seams() {
        live::wrapper::wrapper::Seams s{
            [this](const common::core::spawn::ChildSpec& spec)
                -> std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError> {
                if (!spec.args.empty() && spec.args[0] == "poll") {
                    poll_specs.push_back(spec);
                    if (polls.empty()) {
                        // Out of script: the perch is torn down.
                        std::error_code ec;
                        std::filesystem::remove(common::core::kivery::ready_file(PSYCHE), ec);
                        return common::core::spawn::CapturedOutput{0, false, "", "", 0};
                    }
                    Poll p = polls.front();
                    polls.pop_front();
                    if (p.side_effect)
                        p.side_effect();
                    return common::core::spawn::CapturedOutput{p.exit_code, false, p.out, "", 0};
                }
                const bool echo = !spec.args.empty() && spec.args[0] == "_echo-commune";
                (echo ? echo_specs : cli_specs).push_back(spec);
                if (spec.program == "missing")
                    return std::unexpected(
                        common::core::spawn::ChildError{common::core::spawn::ChildFailure::Start, ENOENT});
                Answer a = echo ? echo_run(spec) : cli(spec);
                return common::core::spawn::CapturedOutput{a.exit_code, a.timed_out, a.out, "", 0};
            },
            [this] { return handoff_target; },
        };
        s.spawn_detached = [this](const common::core::spawn::ChildSpec& spec)
            -> std::expected<std::uint32_t, common::core::spawn::ChildError> {
            detached.push_back(spec);
            if (auto pid = detach(spec))
                return *pid;
            return std::unexpected(common::core::spawn::ChildError{common::core::spawn::ChildFailure::Start, ENOENT});
        };
        s.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            on_sleep(d);
        };
        s.wall_clock = [this] { return clock_at.value_or(std::chrono::system_clock::now()) + clock_ahead; };
        return s;
    }

    // CLI runs that resumed a session, in order.
    std::vector<const common::core::spawn::ChildSpec*> resumes() const {
        std::vector<const common::core::spawn::ChildSpec*> out;
        for (const auto& s : cli_specs)
            if (s.args.size() > 1 && s.args[1] == "--resume")
                out.push_back(&s);
        return out;
    }
    std::size_t fresh_sessions() const {
        std::size_t n = 0;
        for (const auto& s : cli_specs)
            n += s.args.size() > 1 && s.args[1] == "--session-id";
        return n;
    }
};

inline void make_ready(const std::string& id) {
    std::filesystem::create_directories(common::core::kivery::perch_dir(id));
    testsupport::write_file(common::core::kivery::ready_file(id), "");
}

// A perch of another agent, as its setup leaves it: a record (a marker's
// delivery goes only to an id that has one).
inline void make_perch(const std::string& id) {
    std::filesystem::create_directories(common::core::kivery::perch_dir(id));
    auto info = common::core::records::InfoJson::make(id, "listen", 0, "", common::core::records::PerchState::Listener,
                                                      std::nullopt, std::nullopt);
    testsupport::write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
}

// Self's perch as a live session leaves it: ready, and a record owned by
// `owner` (this test process unless said otherwise), working in the cwd.
inline void make_self(std::optional<std::uint32_t> owner = static_cast<std::uint32_t>(::getpid()),
                      const std::string& session = SELF_SESSION,
                      std::optional<std::string> cwd = std::filesystem::current_path().string()) {
    make_ready(SELF);
    auto info = common::core::records::InfoJson::make(SELF, "listen", owner.value_or(0), session,
                                              common::core::records::PerchState::Live, owner, std::move(cwd));
    if (!owner)
        info.pid = common::core::records::PidValue::Marker("BUSY");
    testsupport::write_file(common::core::kivery::info_file(SELF), common::core::records::to_json(info));
}

inline std::string log_text() {
    return testsupport::read_file(live::wrapper::wrapper::wrapper_log_path(SELF)).value_or("");
}

inline bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// How often `needle` occurs in `hay` (overlaps counted).
inline std::size_t occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

inline std::string msg(const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// A wrapper of Self "t" over the World, its Self alive.
inline live::wrapper::wrapper::WrapperState make_state(World& w, bool handoff_successor = false,
                                                       std::uint64_t period = 1200) {
    if (!std::filesystem::exists(common::core::kivery::info_file(SELF)))
        make_self();
    return live::wrapper::wrapper::WrapperState(SELF, period, 1, "t-psyche-1-00-00", handoff_successor, w.seams());
}

}  // namespace wrapper_test
