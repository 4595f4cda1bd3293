#include "live/wrapper/launch.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/leftovers.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/perch_index.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/lock.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/refusal.hpp"
#include "common/core/spawn.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/core/process.hpp"
#include "common/msg/spool.hpp"
#include "live/agent_ids.hpp"
#include "live/start.hpp"
#include "live/status.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_handoff.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/process.hpp"

namespace live::wrapper::launch {

namespace fs = std::filesystem;
using common::core::records::InfoJson;
using common::core::records::PerchState;

namespace {

constexpr std::string_view WRAPPER_COMMAND = "_psyche-wrapper";
// The file name of every zor executable: the build's and each installed version's.
constexpr std::string_view WRAPPER_EXECUTABLE = common::core::recorded_process::ZOR_EXECUTABLE;
constexpr std::string_view PID_PREFIX = ".psyche-wrapper-";
constexpr std::string_view PID_SUFFIX = ".pid";
// How long a stopped wrapper gets to end before it is killed: past the grace
// its child's group has, so the wrapper leaves through its own clean-up.
constexpr auto STOP_WAIT = common::core::spawn::STOP_GRACE + std::chrono::seconds(5);
constexpr auto STOP_POLL = std::chrono::milliseconds(50);
// How long a start waits for another start to finish with the status directory.
constexpr auto START_LOCK_PATIENCE = std::chrono::milliseconds(10000);

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void warn(const std::string& text) { std::cerr << "WARNING: " << text << '\n'; }

std::optional<std::uint32_t> read_pid(const fs::path& file) {
    auto text = common::core::files::read_file(file);
    if (!text)
        return std::nullopt;
    const auto digits = common::core::text::trim_ws(*text);
    if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    const auto value = std::stoull(std::string(digits));
    if (value > UINT32_MAX || !platform::process::is_signalable_pid(static_cast<std::uint32_t>(value)))
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// When the pid file was last written: its wrapper had started by then (the
// file is written after the start, and again by each hand-off).
std::optional<std::int64_t> written_at(const fs::path& pid_file) {
    struct stat st{};
    if (::lstat(pid_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

// A Psyche wrapper of this Self in this home tree (the check's rule), ours to
// signal and not ourselves: a zor executable whose command line names the
// hidden command and the Self id, started no later than `since`. A command
// line alone is anyone's to write. A zombie counts as gone, and a time later
// than now proves nothing.
bool is_wrapper_since(std::uint32_t pid, std::string_view self_id, std::int64_t since) {
    // Its command line has a "--" before the id when the id begins with '-'
    // (the values after it are numbers and a name that begins with the id).
    const common::core::recorded_process::Recorded wrapper{
        pid, since, common::core::spawn::with_values({std::string(WRAPPER_COMMAND)}, {std::string(self_id)}),
        std::string(WRAPPER_EXECUTABLE)};
    return common::core::recorded_process::check(wrapper) == common::core::recorded_process::Verdict::Same;
}

// The same, started no later than the pid file that names it was written.
bool is_wrapper_of(std::uint32_t pid, std::string_view self_id, const fs::path& pid_file) {
    auto since = written_at(pid_file);
    return since && is_wrapper_since(pid, self_id, *since);
}

bool wait_gone(const std::function<bool()>& still_there, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (still_there()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(STOP_POLL);
    }
    return true;
}

// What a start made of one perch, so that a start that fails takes it back.
struct PerchMade {
    std::string id;
    bool record = false;  // the record is this start's, written where there was none
    bool ready = false;   // so is the ready marker
    std::optional<common::core::files::FileStamp> record_as;  // the record as this start left it
};

std::optional<common::core::files::FileStamp> record_stamp(std::string_view id) {
    struct stat st{};
    if (::lstat(common::core::kivery::info_file(id).c_str(), &st) != 0)
        return std::nullopt;
    return common::core::files::stamp_of(st);
}

// The perch directory made and its lock held, so a setup of the same perch
// at once neither has its record replaced by an older read nor replaces this
// one half-way. A perch directory that is a link is not written through.
std::expected<common::core::lock::FileLock, std::string> hold_perch(std::string_view id) {
    const fs::path perch = common::core::kivery::perch_dir(id);
    if (common::core::kivery::refuse_link(perch))
        return std::unexpected(fmt::format("the perch directory {} is a symbolic link", perch.string()));
    if (auto ec = common::core::kivery::make_private_dirs(perch))
        return std::unexpected(fmt::format("could not make {}: {}", perch.string(), ec.message()));
    auto held = common::core::perch_record::lock_perch(perch);
    if (!held)
        return std::unexpected(held.error().message());
    return std::move(*held);
}

std::optional<std::string> write_record(const common::core::lock::FileLock& held, const InfoJson& info) {
    const fs::path perch = common::core::kivery::perch_dir(info.zor_id);
    if (auto r = common::core::perch_record::write(held, perch, info); !r)
        return fmt::format("could not write {}: {}", (perch / "info.json").string(), r.error().message());
    return std::nullopt;
}

std::optional<std::string> touch_ready(std::string_view id) {
    const fs::path ready = common::core::kivery::ready_file(id);
    if (auto r = common::core::kivery::atomic_write_string(ready, ""); !r)
        return fmt::format("could not write {}: {}", ready.string(), r.error().message());
    return std::nullopt;
}

// Writes `info` as the perch's record and the ready marker under the perch's
// lock (with `only_new`, each only where there is none), noting in `made`
// what this start made.
std::optional<std::string> set_up_perch(const InfoJson& info, bool only_new, PerchMade& made) {
    made.id = info.zor_id;
    auto held = hold_perch(info.zor_id);
    if (!held)
        return held.error();
    const bool had_record = present(common::core::kivery::info_file(info.zor_id));
    if (!only_new || !had_record) {
        if (auto failed = write_record(*held, info))
            return failed;
        made.record = !had_record;
    }
    made.record_as = record_stamp(info.zor_id);
    if (!only_new || !present(common::core::kivery::ready_file(info.zor_id))) {
        if (auto failed = touch_ready(info.zor_id))
            return failed;
        made.ready = true;
    }
    return std::nullopt;
}

// Takes back what `made` says this start made, unless a setup has written
// the record since: then the perch is that setup's.
void take_back(const PerchMade& made) {
    if (!made.record && !made.ready)
        return;
    auto held = common::core::perch_record::lock_perch(common::core::kivery::perch_dir(made.id));
    if (!held || record_stamp(made.id) != made.record_as)
        return;
    if (made.ready)
        (void)common::core::no_follow::remove_entry(common::core::kivery::ready_file(made.id));
    if (made.record) {
        (void)common::core::no_follow::remove_entry(common::core::kivery::info_file(made.id));
        common::core::perch_index::note_record_written();
    }
}

std::string current_dir() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Self's record as its session would leave it: owned by the coding-agent
// process above us (or our parent), working here.
InfoJson self_record(const std::string& id, std::uint32_t owner) {
    const auto cwd = current_dir();
    return InfoJson::make(id, "listen", owner, "", PerchState::Live, owner,
                          cwd.empty() ? std::nullopt : std::optional<std::string>(cwd));
}

InfoJson psyche_record(const std::string& psyche_id, std::uint32_t pid, std::uint32_t self_owner) {
    return InfoJson::make(psyche_id, "listen", pid, "", PerchState::Psyche, self_owner,
                          common::core::kivery::psyche_dir().string());
}

// Our environment for the wrapper: a cold start, whatever we inherited.
common::core::spawn::EnvList wrapper_environment() {
    auto env = common::core::spawn::current_environment();
    std::erase_if(env, [](const auto& kv) {
        return live::wrapper::handoff::env_key_eq(kv.first, live::wrapper::handoff::WRAPPER_HANDOFF_ENV);
    });
    return env;
}

// What a start that failed made so far, taken back in the order opposite to
// its making: the wrapper ended, its pid file, the Psyche's perch
// soft-stopped, then what this start made of the perches.
struct Undo {
    std::string self_id;
    PerchMade self, psyche;
    std::optional<std::uint32_t> wrapper;
    std::int64_t spawned_by = 0;  // the wrapper had started by then

    // What is left of it: "nothing started", the wrapper ended, or one that outlived it.
    std::string operator()() const {
        std::string left = "nothing started";
        if (wrapper) {
            left = "its wrapper was ended";
            // At once: until it is gone a kill of this start leaves a wrapper
            // that no pid file names, and it has nothing of its own to keep
            // (its CLI run ends with it).
            auto there = [&] { return is_wrapper_since(*wrapper, self_id, spawned_by); };
            if (there()) {
                platform::process::kill_hard(*wrapper);
                if (!wait_gone(there, std::chrono::seconds(1)))
                    left = fmt::format("its wrapper pid {} could not be ended", *wrapper);
            }
            if (auto file = live::start::psyche_wrapper_pid_file(self_id))
                if (auto text = common::core::files::read_file(*file);
                    text && common::core::text::trim_ws(*text) == std::to_string(*wrapper))
                    (void)common::core::no_follow::remove_entry(*file);
        }
        if (!psyche.id.empty())
            common::core::kivery::soft_stop_perch(common::core::kivery::perch_dir(psyche.id), psyche.id);
        take_back(psyche);
        take_back(self);
        return left;
    }
};

// What the runs of a wrapper that is gone left behind: its run's watcher
// was killed with it, or never answered.
void end_leftover_runs(const std::string& psyche_id) {
    if (const auto ended = common::core::leftovers::end_leftovers(psyche_id); ended > 0)
        warn(fmt::format("ended {} process(es) left by the runs of a wrapper of {} that is gone", ended, psyche_id));
}

}  // namespace

std::string make_session_name(std::string_view psyche_id, std::uint32_t gen) {
    return fmt::format("{}-{}-{}", psyche_id, gen, common::core::time::local_strftime(std::time(nullptr), "%H-%M"));
}

std::optional<std::uint32_t> recorded_wrapper_pid(std::string_view self_id) {
    auto file = live::start::psyche_wrapper_pid_file(self_id);
    return file ? read_pid(*file) : std::nullopt;
}

std::optional<std::uint32_t> running_wrapper(std::string_view self_id) {
    auto file = live::start::psyche_wrapper_pid_file(self_id);
    auto pid = recorded_wrapper_pid(self_id);
    if (!file || !pid || !is_wrapper_of(*pid, self_id, *file))
        return std::nullopt;
    return pid;
}

std::expected<Started, std::string> start_result(std::string_view id_view, std::optional<std::uint64_t> period) {
    const std::string id(id_view);
    const std::string psyche_id = id + "-psyche";
    if (!common::core::id_validate::validate_id(id) || !common::core::id_validate::validate_id(psyche_id))
        return std::unexpected(common::core::refusal::invalid_id(id));
    // Through a planted link the wrapper would keep its state, record and
    // markers outside the tree.
    for (const std::string& perch : {id, psyche_id})
        if (common::core::kivery::refuse_link(common::core::kivery::perch_dir(perch)))
            return std::unexpected(fmt::format("LINKED_PERCH:{} (the perch directory is a symbolic link)", perch));
    const std::uint64_t secs = period.value_or(wrapper::DEFAULT_PERIOD_SECS);
    // A zero period would pulse the Psyche without pause.
    if (secs == 0)
        return std::unexpected(fmt::format("INVALID_PERIOD:{} (at least 1 second)", secs));
    // One start at a time per home tree: from the "already running" check
    // through the pid file, so two starts of one Self never both spawn.
    auto lock = common::core::lock::FileLock::directory(common::core::kivery::status_dir(), START_LOCK_PATIENCE);
    if (!lock)
        return std::unexpected(fmt::format("START_BUSY:{} (another start holds {})", id,
                                           common::core::kivery::status_dir().string()));
    if (auto pid = running_wrapper(id))
        return std::unexpected(fmt::format("ALREADY_RUNNING:{} wrapper pid={}", id, *pid));
    // Its wrapper would find Self gone and quit as an orphan seconds later.
    if (auto self = common::core::records::read_info_json(common::core::kivery::info_file(id));
        self && orphan::recorded_session_gone(*self))
        return std::unexpected(fmt::format(
            "SELF_GONE:{} (the coding-agent session its perch names, pid {}, is no longer running; give this session "
            "the perch first: \"$ZOR\" poll {} --setup --session-id \"$ZOR_SESSION_ID\")",
            id, *self->parent_pid, id));
    end_leftover_runs(psyche_id);
    const auto exe = platform::process::current_executable();
    if (!exe)
        return std::unexpected(fmt::format("SPAWN_FAILED:{} (own executable unknown)", id));

    // What the wrapper is known by, from Self's perch through its pid file and
    // the Psyche's record naming it, is written or the start fails and takes
    // back what it made: the next start finds the home tree as it was.
    Undo undo{id, {}, {}, std::nullopt, 0};
    auto failed = [&](std::string_view tag, const std::string& what) {
        const std::string left = undo();
        return std::unexpected(common::core::refusal::one_line(fmt::format("{}:{} ({}; {})", tag, id, what, left)));
    };
    // Self's perch, when it has none, as its session would leave it (with
    // the ready marker); an existing record or marker is kept.
    const auto self_owner = common::core::process::get_parent_pid().value_or(static_cast<std::uint32_t>(::getppid()));
    if (auto why = set_up_perch(self_record(id, self_owner), true, undo.self))
        return failed("START_FAILED", *why);
    if (auto why = set_up_perch(psyche_record(psyche_id, platform::process::current_pid(), self_owner), false,
                                undo.psyche))
        return failed("START_FAILED", *why);
    // The Psyche's inbox, made as its poll makes it: one that can't be (a
    // full disk) would end the wrapper's first poll, and the wrapper with it.
    if (auto usable = common::msg::spool::check_usable(psyche_id, common::core::kivery::kivery_dir()); !usable)
        return failed("START_FAILED", fmt::format("the spool of {} can't be used: {}", psyche_id, usable.error().what()));
    // The boot row must wait for the new wrapper's session, not read the last one.
    if (auto state_file = live::wrapper::wrapper_state::wrapper_state_path(psyche_id)) {
        (void)common::core::no_follow::remove_entry(*state_file);
    }
    const fs::path log = wrapper::wrapper_log_path(id);
    lifecycle::rotate_log(log, common::core::kivery::status_dir() / "previous");

    // The wrapper gets its generation and session name as arguments: the
    // record only numbers the next start and the seal before the boot row.
    const std::uint32_t gen = live::status::read_psyche_status(id).transform([](auto s) { return s.generation + 1; })
                                  .value_or(1);
    const std::string session_name = make_session_name(psyche_id, gen);
    if (auto r = live::status::write_psyche_status(id, {gen, session_name, common::core::time::now_local_rfc3339()}); !r)
        warn(fmt::format("could not write the Psyche status of {}: {}", id, r.error().message()));

    common::core::spawn::ChildSpec spec;
    spec.program = exe->string();
    spec.args = wrapper_handoff::wrapper_args(id, secs, gen, session_name);
    spec.env = wrapper_environment();
    auto pid = common::core::spawn::spawn_detached_unix(spec);
    if (!pid)
        return failed("SPAWN_FAILED", common::core::spawn::describe(pid.error()));
    undo.wrapper = *pid;
    undo.spawned_by = common::core::time::now_epoch_secs();
    // Without it no stop finds the wrapper and the next start starts a second one.
    const fs::path pid_file = *live::start::psyche_wrapper_pid_file(id);
    if (auto r = common::core::kivery::atomic_write_string(pid_file, std::to_string(*pid)); !r)
        return failed("START_FAILED", fmt::format("could not write {}: {}", pid_file.string(), r.error().message()));
    // The Psyche's perch names its wrapper, not this start that ends now
    // (its lock let go before a take-back takes it again).
    if (auto why = [&] {
            auto held = hold_perch(psyche_id);
            return held ? write_record(*held, psyche_record(psyche_id, *pid, self_owner)) : std::optional(held.error());
        }())
        return failed("START_FAILED", *why);
    lock->release();
    if (auto bumped = live::agent_ids::bump(id, live::agent_ids::BumpKind::Start); !bumped)
        warn(bumped.error().message);
    live::start::emit_boot_trigger_after_spawn(id, psyche_id, wrapper_state::published_session);
    // A wrapper (or the build it handed off to) that ended during that wait
    // has left as a wrapper ends, its perch stopped and its pid file gone.
    if (!running_wrapper(id))
        return std::unexpected(common::core::refusal::one_line(fmt::format(
            "START_FAILED:{} (its wrapper pid {} ended at once; its log is {})", id, *pid, log.string())));
    return Started{id, psyche_id, *pid, gen, secs, session_name};
}

std::expected<Stopped, std::string> stop_result(std::string_view id_view) {
    const std::string id(id_view);
    const std::string psyche_id = id + "-psyche";
    if (!common::core::id_validate::validate_id(id) || !common::core::id_validate::validate_id(psyche_id))
        return std::unexpected(common::core::refusal::invalid_id(id));
    Stopped out{id, std::nullopt};
    const auto pid = running_wrapper(id);
    if (pid)
        platform::process::terminate_soft(*pid);
    // Its inner poll sees the ready marker go and ends by itself.
    common::core::kivery::soft_stop_perch(common::core::kivery::perch_dir(psyche_id), psyche_id);
    const auto pid_file = live::start::psyche_wrapper_pid_file(id);
    if (pid && pid_file) {
        auto there = [&] { return is_wrapper_of(*pid, id, *pid_file); };
        if (!wait_gone(there, STOP_WAIT)) {
            platform::process::kill_hard(*pid);
            (void)wait_gone(there, std::chrono::seconds(1));
        }
        out.wrapper_pid = pid;
    }
    if (pid_file && !running_wrapper(id)) {
        (void)common::core::no_follow::remove_entry(*pid_file);
    }
    // A watcher that did not answer leaves its run behind its gone wrapper.
    end_leftover_runs(psyche_id);
    return out;
}

std::vector<std::string> ids_with_wrapper() {
    std::vector<std::string> ids;
    for (const auto& entry : common::core::no_follow::list_dir(common::core::kivery::status_dir())
                                 .value_or(std::vector<common::core::no_follow::Entry>{})) {
        const std::string& name = entry.name;
        if (!name.starts_with(PID_PREFIX) || !name.ends_with(PID_SUFFIX))
            continue;
        std::string id = name.substr(PID_PREFIX.size(), name.size() - PID_PREFIX.size() - PID_SUFFIX.size());
        if (common::core::id_validate::validate_id(id))
            ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace live::wrapper::launch
