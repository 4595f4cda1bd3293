#pragma once
// The Psyche wrapper: one long-running process per Self that keeps the Self's
// Psyche alive. Each pass runs a one-shot inner poll on the Psyche's perch,
// tells control messages apart, feeds everything else to a resumed
// print-mode run of the coding-agent CLI and routes the answer's markers.
//
// Every operation of the loop is a member so the arms, the echo-commune fire,
// orphan detection and the hand-off work on the same state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/spawn.hpp"
#include "live/wrapper/arms.hpp"
#include "live/wrapper/drop_consume.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/lifecycle.hpp"

namespace live::wrapper::wrapper {

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::int32_t HANDOFF_DEFER_EXIT_CODE = 2;
inline constexpr std::chrono::seconds REFRESH_AFTER{86400};
// Pulse period when `live start` is given none: 20 minutes.
inline constexpr std::uint64_t DEFAULT_PERIOD_SECS = 1200;
// An inner poll still running this long after its pulse is ended (a poll
// never waits longer than MAX_POLL_WAIT, whatever its period).
inline constexpr std::chrono::seconds POLL_OVERRUN{120};
inline constexpr std::chrono::seconds MAX_POLL_WAIT{2147483647};
// A message whose run fails is run again this many times, after waits that
// double from the first, before it is set aside.
inline constexpr int MAX_RUN_RETRIES = 3;
inline constexpr std::chrono::seconds RUN_RETRY_FIRST{5};
// A message whose run could not start goes back to the spool; the next poll
// would hand it out at once, so the wrapper waits first: doubling up to the cap.
inline constexpr std::chrono::seconds START_RETRY_FIRST{5};
inline constexpr std::chrono::seconds START_RETRY_CAP{300};
// Replies between agents in a row, none started again by a person or a
// Self, after which a Psyche's REPLY is no longer sent.
inline constexpr std::uint32_t MAX_REPLY_HOPS = 8;

using Instant = std::chrono::steady_clock::time_point;
using RunChild =
    std::function<std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError>(
        const common::core::spawn::ChildSpec&)>;
using HandoffProbe = std::function<std::optional<std::filesystem::path>()>;
using SpawnDetached =
    std::function<std::expected<std::uint32_t, common::core::spawn::ChildError>(const common::core::spawn::ChildSpec&)>;
using Sleep = std::function<void(std::chrono::milliseconds)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The pid of the child the wrapper is waiting for (inner poll or CLI run),
// 0 between children: a stop signal is passed on to it.
inline std::atomic<int> running_child{0};
// Set by the stop signal's handler: the loop starts nothing more, and leaves
// through its clean-up once the child it waits for has ended (within the
// spawner's STOP_GRACE).
inline std::atomic<bool> stop_requested{false};

// Waits `d`, or less once a stop is requested.
void sleep_unless_stopped(std::chrono::milliseconds d);

// The outside world of the loop, replaced in tests.
struct Seams {
    RunChild run_child;               // default: run to the end, no time limit
    HandoffProbe handoff_available;   // default: live::wrapper::handoff::handoff_available
    // Children never waited for: the echo communes and the hand-off successor.
    SpawnDetached spawn_detached = common::core::spawn::spawn_detached_unix;
    Sleep sleep = sleep_unless_stopped;  // orphan grace period, retry waits
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };  // ages the echo-commune sentinel
};
Seams default_seams();

// How a CLI run ended. Failed covers a non-zero exit, a signal, a run past
// its time limit and a lost wait: the run may have started its work.
enum class RunEnd { Done, Failed, NotStarted };

// A resume run's answer (present when the child wrote anything), its exit
// code (-1 when it could not be started or waited for), how it ended and, when
// it did not end well, why.
struct RunOutcome {
    std::optional<std::string> response;
    std::int32_t exit_code = -1;
    RunEnd end = RunEnd::NotStarted;
    std::string why;
};

// The end of one CLI run, with the reason for any end but Done.
std::pair<RunEnd, std::string> run_end(
    const std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError>& run);

// <home>/status/psyche-wrapper-<self_id>.log: one wrapper log per Self.
std::filesystem::path wrapper_log_path(std::string_view self_id);

// The one-shot inner poll the wrapper runs for each message, without the
// program path: poll <psyche_id> listen --psyche --pulse-interval <secs> --once
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval_secs);

struct WrapperState final : arms::FireDispatcher, arms::FileDropDispatcher, drop_consume::Runner {
    std::string self_id;
    std::string psyche_id;
    std::string session_uuid;
    std::uint64_t period = DEFAULT_PERIOD_SECS;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;
    std::string cli_binary;
    Instant last_fresh_launch;
    std::optional<std::uint64_t> next_pulse_override;
    // Since the last CLI run: the Psyche's quiet time, across inner polls. An
    // announcement that ran nothing (a drop refused, held or deferred) leaves
    // it running, so it never holds the pulse off.
    std::chrono::system_clock::time_point quiet_since{};
    bool hydrated_from_handoff = false;
    Seams seams;
    // The message taken from the current poll, while its in-flight record holds it.
    std::optional<in_flight::Message> in_flight;
    lifecycle::Backoff start_retry{START_RETRY_FIRST, START_RETRY_CAP};
    std::uint32_t set_aside_count = 0;
    // Self's drop files across the passes (a failed commune's back-off).
    drop_consume::Consumer drops;

    // `handoff_successor`: this process was started by a hand-off
    // (ZOZ_WRAPPER_HANDOFF=1). Only then does a state file left in the
    // Psyche's perch make it resume that session; it is then published again.
    WrapperState(std::string self_id, std::uint64_t period, std::uint32_t gen, std::string session_name,
                 bool handoff_successor, Seams seams = default_seams());

    // The whole life of the wrapper; returns after cleanup (a successful
    // hand-off exits the process instead).
    void run();

    // One inner poll: (exit code, standard output) or nothing when it could
    // not be started.
    std::optional<std::pair<std::int32_t, std::string>> poll_psyche();

    // A fresh session under a new id, given psyche.md; the state file names
    // it before the run starts (the starter waits for it).
    void init_session();
    // The resume run's answer; nothing when the run gave none.
    std::optional<std::string> resume_session_checked(std::string_view message);
    // The resume run for a message taken from the spool: run again after a
    // failure, set aside after the last, given back when it cannot start.
    std::optional<std::string> run_message(std::string_view message);
    // The in-flight message goes back to the spool (with a log line saying
    // why), then the wrapper waits before its next poll.
    void give_back(std::string_view why);
    // The run on the in-flight message is over: its record goes.
    void finish_in_flight();
    // A stop cut the in-flight message's run short: it goes back to the spool
    // for the next wrapper.
    void put_back_on_stop();
    // A final run that did not exit 0 (a stop, a failure): its signoff goes
    // back to the spool, where the next start's stale-signoff drain keeps
    // its final commune as a commune.
    void keep_unfinished_final(std::int32_t exit_code);
    // A pulse whose resume gave nothing: retry, then the fallback launcher
    // (kept on success), then a fresh session.
    void handle_pulse_trigger_recovery(std::string_view message);
    // Delivers REPLY to the message's sender (a valid id) or Self, NOTIFY to
    // Self, each only to a perch that exists; a REPLY to an agent counts one
    // hop more than its message and is not sent past MAX_REPLY_HOPS. What
    // the answer's tags dropped is logged in one line.
    void route_markers(std::string_view message, std::string_view response);
    // Soft stop of the Psyche's perch; the pid file goes when it names us.
    void cleanup();

    RunOutcome resume_session_with_exit(std::string_view message);
    // The last run, on an init-signoff envelope; always true (leave the loop).
    bool final_session(std::string_view message);
    // The same run, giving its exit code (-1 when it could not be started or
    // waited for): a signoff drop keeps its file unless the run exited 0.
    std::int32_t final_session_with_exit(std::string_view message);
    // After a fresh session: seal the Self's sessions.log under the status
    // generation, write the boot row, bump the tracked record. Best effort.
    static void emit_inwrapper_boot(std::string_view self_id, std::string_view session_id);

    std::string compose_passive_context() const;
    // The override once, else what is left of the period after the quiet
    // time so far (0: the pulse is due).
    std::uint64_t select_pulse_period();

    void log(std::string_view message) const;
    // Marks queued init-signoff envelopes delivered so an old signoff cannot
    // end this generation; the final commune one carries is queued again as
    // a commune first.
    void drain_stale_init_signoffs();

    // True when Self is confirmed gone: its last echo commune has run (waited
    // for) and an init-signoff envelope is in the Psyche's inbox. Blocks for
    // that run and the grace period.
    bool check_orphan();
    // The cadence fire once the `.more-done` sentinel is old enough (the
    // sentinel goes when the fire starts); a younger one shortens the next poll.
    void fire_echo_commune_if_due();
    // `_echo-commune` of the prior session at once, detached, outside the cadence.
    void fire_echo_commune_force(std::string_view prior_session, bool forward_to_self, std::string_view source);
    // Starts `exe _echo-commune ...` detached and does not wait; false when
    // it could not be started.
    bool fire_echo_commune_inner(std::string_view session_uuid, bool force, bool forward_to_self);
    // State file, then the successor `_psyche-wrapper` of `target` detached
    // with ZOZ_WRAPPER_HANDOFF=1, then the pid file. True when the successor
    // runs: the caller then ends at once, without cleanup (the perch is the
    // successor's). False: the wrapper carries on as itself.
    bool perform_wrapper_handoff(const std::filesystem::path& target);
    // Consumes Self's dropped commune or signoff file (drop_consume::Consumer):
    // only Self's own drop path, a regular file of ours, taken before it is
    // read; deleted only after a run that exited 0.
    arms::FileDropOutcome process_file_drop(std::string_view kind, std::string_view path);

    void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) override;
    arms::FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override;
    void log_line(std::string_view message) override { log(message); }
    // The runs a drop gets: the resume run for a commune, the final run for a signoff.
    std::int32_t run_commune(std::string_view envelope) override;
    std::int32_t run_final(std::string_view envelope) override;
    void pause(std::chrono::milliseconds d) override { seams.sleep(d); }
    std::chrono::system_clock::time_point wall_clock() override { return seams.wall_clock(); }

private:
    // One run of the CLI on the Psyche's session with `input` on standard input.
    std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError> run_cli(
        std::vector<std::string> args, const std::string& input);
    std::string compose_run_input(std::string_view message) const;
    // Self's session from its info.json when it has the UUID shape (it becomes
    // an argument); otherwise logs why under `tag` and gives nothing.
    std::optional<std::string> self_session_to_summarise(std::string_view tag) const;
};

// A header line and the body's lines, prefixed ">>>  ", in the wrapper log.
void log_block(const WrapperState& state, std::string_view header, std::string_view body);

// The git commit hook after a run: nothing is committed today.
void git_commit_context(const std::filesystem::path& path, std::string_view agent_id);

}  // namespace live::wrapper::wrapper
