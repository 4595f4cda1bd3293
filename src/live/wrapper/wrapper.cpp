/*
 * Runs the Psyche's wrapper: a loop that spawns a one-shot inner poll of this executable, feeds
 * each message it prints to a CLI session, and routes the answer's markers as replies or notices.
 * WrapperState holds what every pass shares: the session id, the generation, the in-flight message
 * record and the pulse timing. The constructor may take the session over from a predecessor's
 * handoff file, and run() must recover leftovers and start or skip the session before its first
 * poll. Child processes, sleeps and the wall clock go through Seams, so they can be replaced. A
 * message the poll hands out stays recorded until its pass finishes, puts it back or sets it
 * aside. Every way out of the loop except a successful handoff ends in cleanup().
 */
#include "live/wrapper/wrapper.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/leftovers.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/spawn.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/send.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/session.hpp"
#include "common/tracked/stamp.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/status.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/drop_consume.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/passive.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/wrapper_handoff.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/process.hpp"

namespace live::wrapper::wrapper {

namespace fs = std::filesystem;
using common::core::text::lossy_utf8;
using common::core::text::trim_ws;

namespace {

// Any filesystem error, such as a denied permission, is swallowed and counts as the path not
// existing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Checks every line after trimming its whitespace. "  PULSE_TRIGGER x" on any line matches, but "x
// PULSE_TRIGGER" does not, because the marker must open the line.
bool is_pulse_trigger(std::string_view message) {
    for (auto line : common::core::text::split_lines(message))
        if (trim_ws(line).starts_with("PULSE_TRIGGER"))
            return true;
    return false;
}

// Counts code points, not bytes. The text is made valid UTF-8 first, so utf8::distance never meets
// a bad sequence. For example, "héllo" is 6 bytes but 5 chars.
std::size_t char_count(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    return static_cast<std::size_t>(utf8::distance(valid.begin(), valid.end()));
}

// An err of 0 gets fixed text instead of strerror(0).
std::string error_text(int err) { return err ? std::strerror(err) : "unknown error"; }

// A run that hit a bound says so in the log: true when it timed out (it then
// counts as failed, whatever it printed).
bool log_bounds(const WrapperState& state, std::string_view run, const common::core::spawn::CapturedOutput& r) {
    if (r.timed_out) {
        state.log(fmt::format("[PSYCHE] {} timed out after {}s: process group ended, run failed", run,
                              common::core::spawn::cli_run_timeout().count()));
        return true;
    }
    // Truncation is only logged: the run still counts as finished, and the caller goes on with the
    // bytes that were kept.
    if (r.stdout_dropped || r.stderr_dropped)
        state.log(fmt::format("[PSYCHE] {} output over the cap: kept {} bytes of stdout ({} dropped), {} of "
                              "stderr ({} dropped)",
                              run, r.stdout.size(), r.stdout_dropped, r.stderr.size(), r.stderr_dropped));
    return false;
}

// "[PSYCHE] <run> (exit=N):" and the answer's text, or "... reported an error:"
// and the CLI's complaint.
void log_answer(const WrapperState& state, std::string_view run, int exit_code, const claude::Answer& answer) {
    // The header adds " reported an error" only for an error answer; the body is the answer's text
    // either way.
    log_block(state,
              fmt::format("[PSYCHE] {} (exit={}){}:", run, exit_code, answer.is_error ? " reported an error" : ""),
              answer.text);
}

// Ends the in-flight message's record whichever way the pass goes on.
struct FinishInFlight {
    WrapperState& state;
    // The guard is declared inside the loop body, so it fires at every break and continue and at
    // the pass's end. A path that reset in_flight to keep the record on disk finds nothing held
    // here, and the record stays for the next wrapper.
    ~FinishInFlight() { state.finish_in_flight(); }
};

}  // namespace

// A spawn error counts as NotStarted unless it is an Io failure, where the child may have run, so
// it counts as Failed. A timeout or nonzero exit is Failed. For example, exit 3 gives {Failed,
// "exit code 3"}, exit -9 gives "ended by a signal", and exit 0 gives {Done, ""}.
std::pair<RunEnd, std::string> run_end(
    const std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError>& run) {
    if (!run) {
        // A lost wait says nothing of whether the run did its work.
        const RunEnd end =
            run.error().what == common::core::spawn::ChildFailure::Io ? RunEnd::Failed : RunEnd::NotStarted;
        std::string why = common::core::spawn::describe(run.error());
        if (run.error().err)
            why += fmt::format(" ({})", error_text(run.error().err));
        return {end, std::move(why)};
    }
    if (run->timed_out)
        return {RunEnd::Failed, "time limit passed"};
    if (run->exit_code != 0)
        return {RunEnd::Failed, run->exit_code < 0 ? std::string("ended by a signal")
                                                   : fmt::format("exit code {}", run->exit_code)};
    return {RunEnd::Done, {}};
}

// The production run_child copies the spec and attaches the shared running_child slot and the
// stop_requested flag to it. handoff_available asks the handoff module for a new executable.
Seams default_seams() {
    return Seams{
        [](const common::core::spawn::ChildSpec& spec) {
            common::core::spawn::ChildSpec tracked = spec;
            tracked.running_pid = &running_child;
            tracked.stop_requested = &stop_requested;
            // A wrapper killed outright takes its CLI run and inner poll with it.
            tracked.die_with_parent = true;
            return common::core::spawn::spawn_capture_no_inherit(tracked);
        },
        [] { return live::wrapper::handoff::handoff_available(); },
    };
}

// The stop flag is checked before each slice of at most 100 ms. A 250 ms sleep runs as 100, 100
// and 50 ms, and a flag already set returns at once without sleeping.
void sleep_unless_stopped(std::chrono::milliseconds d) {
    // A signal does not cut a sleep short: it is slept in slices.
    constexpr auto slice = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_requested.load()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, slice));
    }
}

// One log per Self id in the status directory; self id "ab" logs to psyche-wrapper-ab.log.
fs::path wrapper_log_path(std::string_view self_id) {
    return common::core::kivery::status_dir() / fmt::format("psyche-wrapper-{}.log", self_id);
}

// psyche_id and log_path are built from self_id, so self_id must stay declared before them in the
// class. The executable falls back to "zor" when it cannot be found, and a period of 0 reaches
// drops as 1 second.
WrapperState::WrapperState(std::string self, std::uint64_t period_secs, std::uint32_t generation,
                           std::string name, bool handoff_successor, Seams s)
    : self_id(std::move(self)),
      psyche_id(self_id + "-psyche"),
      period(period_secs),
      gen(generation),
      session_name(std::move(name)),
      log_path(wrapper_log_path(self_id)),
      exe(platform::process::current_executable().value_or(fs::path("zor"))),
      cli_binary(claude::DEFAULT_CLI),
      last_fresh_launch(std::chrono::steady_clock::now()),
      seams(std::move(s)),
      drops(self_id, psyche_id, std::chrono::seconds(std::max<std::uint64_t>(period, 1))) {
    // The quiet clock starts now, so the first poll's pulse waits about a full period.
    quiet_since = seams.wall_clock();
    // A fresh start keeps the values set above, and run() will start a new session.
    if (!handoff_successor)
        return;
    auto path = live::wrapper::wrapper_state::wrapper_state_path(psyche_id);
    if (!path)
        return;
    // Any load failure, or a session id that is not UUID-shaped, leaves hydrated_from_handoff
    // false, so run() starts a fresh session instead of resuming.
    auto state = live::wrapper::wrapper_state::load_and_delete(*path);
    // Only a session id of our own making becomes a --resume argument.
    if (!state || !classify::is_uuid_shape(state->session_uuid))
        return;
    session_uuid = state->session_uuid;
    gen = state->gen;
    last_fresh_launch = lifecycle::epoch_to_instant(state->last_fresh_launch_epoch);
    hydrated_from_handoff = true;
    // The state is published again so the file names this session, as init_session does for a
    // fresh one. A failed write is logged, and the hydration stands.
    if (auto r = live::wrapper::wrapper_state::write_wrapper_state(psyche_id, *state); !r)
        log(fmt::format("HANDOFF: republishing wrapper-state.json failed: {}", r.error().message()));
}

// The order matters: leftovers of a dead wrapper are recovered before any new poll, the session
// exists before stale signoffs are drained, and only then does polling start.
void WrapperState::run() {
    log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                    hydrated_from_handoff));
    // What a dead wrapper took and never finished goes back first.
    for (const auto& line : in_flight::recover_record(self_id, psyche_id))
        log(line);
    for (const auto& line : in_flight::recover_poll_outputs(self_id, psyche_id))
        log(line);
    drops.recover(*this);
    if (!hydrated_from_handoff)
        init_session();
    else
        log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    // Runs once the session is set up, so a signoff left for a dead wrapper does not end this one
    // at its first poll. Its final commune is queued again as a commune.
    drain_stale_init_signoffs();

    const fs::path ready = common::core::kivery::ready_file(psyche_id);
    // Counts polls in a row whose output is blank; any nonblank poll resets it to 0.
    std::uint32_t consecutive_empty = 0;
    while (true) {
        if (stop_requested.load()) {
            log("stop requested, leaving the loop");
            break;
        }
        ++iteration;
        log(fmt::format("poll iteration {} starting", iteration));
        // check_orphan may sleep through a grace period and send the INIT_SIGNOFF before it
        // returns true.
        if (check_orphan()) {
            log("orphan confirmed, breaking inner-poll loop");
            break;
        }
        fire_echo_commune_if_due();
        // Checked at the top of each pass, after the previous pass's guard has released its
        // message. perform_wrapper_handoff returns true only when the successor has spawned, and
        // the early return leaves the perch and pid file to it.
        if (auto target = seams.handoff_available()) {
            log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
            if (perform_wrapper_handoff(*target))
                return;  // the successor owns the perch now: no cleanup
            log("HANDOFF wrapper: spawn failed, continuing as self");
        }
        // Without the ready file the loop ends before it polls.
        const bool ready_before = file_exists(ready);
        log(fmt::format("ready file exists: {}", ready_before));
        if (!ready_before) {
            log("ready file gone before poll, exiting");
            break;
        }
        // Measured on the steady clock from the last fresh launch. A handoff carries that launch
        // time over, so a successor does not restart the 24h window.
        if (std::chrono::steady_clock::now() - last_fresh_launch > REFRESH_AFTER) {
            log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
            init_session();
            last_fresh_launch = std::chrono::steady_clock::now();
            // The new session is recorded for Self as a boot, as a tier-3 recovery does.
            emit_inwrapper_boot(self_id, session_uuid);
        }
        // A poll that outlived a killed wrapper may have printed since.
        for (const auto& line : in_flight::recover_poll_outputs(self_id, psyche_id))
            log(line);

        // nullopt means only that the poll could not be spawned, and that ends the loop.
        auto polled = poll_psyche();
        // Declared right after the poll, so the record poll_psyche wrote is finished however this
        // pass ends.
        FinishInFlight finish{*this};
        if (!polled)
            break;
        // A stop during the poll sends the message it just handed out back to the spool instead of
        // running it.
        if (stop_requested.load()) {
            log("stop requested, leaving the loop");
            put_back_on_stop();
            break;
        }
        const auto& [exit_code, output] = *polled;
        // The defer exit asks for a handoff now. With no target, or a failed spawn, the pass goes
        // on with whatever the poll printed.
        if (exit_code == HANDOFF_DEFER_EXIT_CODE) {
            log("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff");
            if (auto target = seams.handoff_available()) {
                log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
                if (perform_wrapper_handoff(*target))
                    return;
                log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
            } else {
                log("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing");
            }
        }

        // Blank output runs nothing. The loop polls again unless the backstop count is reached or
        // the ready file has gone.
        if (trim_ws(output).empty()) {
            ++consecutive_empty;
            log(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and "
                            "re-arming)",
                            consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
            // The count must reach MAX_CONSECUTIVE_EMPTY_EXITS without a nonblank poll in between.
            if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
                log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
                break;
            }
            if (!file_exists(ready)) {
                log("ready file gone after empty poll, exiting");
                break;
            }
            continue;
        }
        consecutive_empty = 0;
        log(fmt::format("poll returned {} bytes", output.size()));
        const std::string& message = output;

        // Zor's own signoff envelope gets the final run. If that run did not finish, the signoff
        // goes back so its final commune reaches the next start. The loop ends either way.
        if (classify::is_init_signoff_envelope(message)) {
            keep_unfinished_final(final_session_with_exit(message));
            break;
        }
        // The arm handlers claim their messages first, and a claimed message never reaches the CLI
        // here.
        if (arms::handle_fire_echo_commune_arm(*this, message))
            continue;
        const auto drop = arms::handle_file_drop_arm(*this, message);
        if (drop == arms::FileDropOutcome::Continue)
            continue;
        if (drop == arms::FileDropOutcome::BreakLoop) {
            log("file_drop signoff teardown \u2014 breaking inner-poll loop");
            break;
        }
        // Pulse triggers, and messages with no in-flight record, take one checked resume. Every
        // other message goes through run_message, with its retries, give-back and set-aside. A
        // pulse that got no answer gets the three recovery tiers unless a stop is requested.
        const bool pulse = is_pulse_trigger(message);
        auto response = pulse || !in_flight ? resume_session_checked(message) : run_message(message);
        if (pulse && !response && !stop_requested.load())
            handle_pulse_trigger_recovery(message);
        // The message is passed along so a REPLY can find its sender and hop count.
        if (response)
            route_markers(message, *response);
        if (!file_exists(ready))
            break;
    }
    // Every break ends here; only a successful handoff returns earlier.
    cleanup();
}

// The pulse interval goes to the poll as decimal seconds, together with the psyche id and the
// listen, --psyche and --once options.
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval_secs) {
    return common::core::spawn::with_values({"poll"}, {std::string(psyche_id), "listen"},
                                            {"--psyche", "--pulse-interval", std::to_string(pulse_interval_secs), "--once"});
}

// Runs one inner poll under a time limit. It returns the exit code and the printed text, and
// records any message the poll handed out as in flight.
std::optional<std::pair<std::int32_t, std::string>> WrapperState::poll_psyche() {
    common::core::spawn::ChildSpec spec;
    spec.program = exe.string();
    // select_pulse_period uses up a one-shot override, so it must be called once per poll.
    const std::uint64_t pulse = select_pulse_period();
    spec.args = inner_poll_args(psyche_id, pulse);
    // The poll inherits the current environment plus UNDER_WRAPPER_ENV=1.
    spec.env = common::core::spawn::with_env(common::core::spawn::current_environment(), live::wrapper::handoff::UNDER_WRAPPER_ENV, "1");
    spec.run_owner = common::core::leftovers::run_owner(psyche_id);
    // The poll ends itself at its pulse; one still there long after is stuck.
    spec.time_limit = std::chrono::seconds(std::min<std::uint64_t>(pulse, MAX_POLL_WAIT.count())) + POLL_OVERRUN;
    // The poll marks a message handed out once it is printed: printed into a
    // file, it outlives this process until the in-flight record holds it.
    auto file = in_flight::PollOutput::create(self_id);
    // With a file, stdout goes there and is not captured. If the file cannot be created, the pipe
    // is the only copy.
    if (file) {
        spec.capture_stdout = false;
        spec.stdout_fd = file->fd();
    } else {
        log(fmt::format("poll output file FAILED: {}; reading the poll through a pipe", file.error().message()));
    }
    auto r = seams.run_child(spec);
    if (!r) {
        log(fmt::format("poll spawn FAILED: {}", common::core::spawn::describe(r.error())));
        return std::nullopt;
    }
    if (r->timed_out)
        log(fmt::format("poll still running {}s past its pulse: process group ended", POLL_OVERRUN.count()));
    log(fmt::format("poll exited code={} stderr={}", r->exit_code, trim_ws(lossy_utf8(r->stderr))));
    // The file text comes first, then any piped stdout, so either capture path works. The result
    // is made valid UTF-8 before it is parsed.
    std::string output = lossy_utf8((file ? file->read() : std::string()) + r->stdout);
    // Replaced on every poll. When from_printed finds no handed-out message it is empty, and the
    // loop then takes the resume path for the text.
    in_flight = in_flight::from_printed(output);
    // A failed record write is only logged; the message still runs in this pass.
    if (in_flight)
        if (auto w = in_flight::write_record(self_id, *in_flight); !w)
            log(fmt::format("[IN-FLIGHT] record write FAILED: {}", w.error().message()));
    // A negative exit code from a signal passes through unchanged.
    return std::pair{static_cast<std::int32_t>(r->exit_code), std::move(output)};
}

// Forgets the held message and deletes its record. When nothing is held it returns at once, so a
// second call, such as the guard's after a put-back, does nothing.
void WrapperState::finish_in_flight() {
    if (!in_flight)
        return;
    in_flight.reset();
    in_flight::remove_record(self_id);
}

// On success the record is removed with the message back in the spool. On failure only in_flight
// is cleared, so the record survives the guard.
void WrapperState::put_back_on_stop() {
    if (!in_flight)
        return;
    if (auto r = in_flight::put_back(psyche_id, *in_flight); !r) {
        // The record stays: the next wrapper to start gives it back.
        log(fmt::format("[RUN] stopped; putting the message back FAILED: {}", r.error()));
        in_flight.reset();
    } else {
        finish_in_flight();
        log("[RUN] stopped: message put back for the next start");
    }
}

// Exit 0 means the final run finished, so there is nothing to keep.
void WrapperState::keep_unfinished_final(std::int32_t exit_code) {
    // Without a final commune there is nothing the next start could use.
    if (exit_code == 0 || !in_flight || !live::signoff::final_commune_as_commune(in_flight->body))
        return;
    // The next start carries its final commune over as a commune.
    if (auto r = in_flight::put_back(psyche_id, *in_flight); !r) {
        // The record stays: the next wrapper to start gives it back.
        log(fmt::format("[RUN] final run did not finish (exit={}); putting the signoff back FAILED: {}", exit_code,
                        r.error()));
        in_flight.reset();
        return;
    }
    finish_in_flight();
    log(fmt::format("[RUN] final run did not finish (exit={}): signoff put back, its final commune goes to the "
                    "next start",
                    exit_code));
}

// Takes the next wait from start_retry, which run_message resets after any run that started. The
// wait is slept on every branch, whether or not a message was held or could be put back.
void WrapperState::give_back(std::string_view why) {
    const auto wait = start_retry.take();
    if (!in_flight) {
        log(fmt::format("[RUN] {} could not start: {}; next poll in {}s", cli_binary, why, wait.count()));
    } else if (auto r = in_flight::put_back(psyche_id, *in_flight); !r) {
        // The record stays: the next wrapper to start gives it back.
        log(fmt::format("[RUN] {} could not start: {}; putting the message back FAILED: {}", cli_binary, why,
                        r.error()));
        in_flight.reset();
    } else {
        // Back in the spool, the message is no longer ours: a record kept
        // through the wait would have the next wrapper give it back again.
        finish_in_flight();
        log(fmt::format("[RUN] {} could not start: {}; message put back, next poll in {}s", cli_binary, why,
                        wait.count()));
    }
    seams.sleep(wait);
}

// Only Failed runs are retried, and a stop ends the retries. Waits come from a Backoff built from
// RUN_RETRY_FIRST and four times it. The loop makes at most MAX_RUN_RETRIES + 1 runs: with 2
// retries, a message runs at most 3 times.
std::optional<std::string> WrapperState::run_message(std::string_view message) {
    auto outcome = resume_session_with_exit(message);
    lifecycle::Backoff retry{RUN_RETRY_FIRST, RUN_RETRY_FIRST * 4};
    for (int attempt = 1; outcome.end == RunEnd::Failed && attempt <= MAX_RUN_RETRIES && !stop_requested.load();
         ++attempt) {
        const auto wait = retry.take();
        log(fmt::format("[RUN] run failed ({}); retry {}/{} in {}s", outcome.why, attempt, MAX_RUN_RETRIES,
                        wait.count()));
        seams.sleep(wait);
        // A stop during the wait skips the retry, and the last outcome stands.
        if (stop_requested.load())
            break;
        outcome = resume_session_with_exit(message);
    }
    // Under a stop, any unfinished run puts the message back instead of giving up on it.
    if (outcome.end != RunEnd::Done && stop_requested.load()) {
        put_back_on_stop();
        return std::nullopt;
    }
    // A CLI that never started gives the message back and waits before the next poll.
    if (outcome.end == RunEnd::NotStarted) {
        give_back(outcome.why);
        return std::nullopt;
    }
    // Any run that started clears the start backoff, even a failed one.
    start_retry.reset();
    if (outcome.end == RunEnd::Failed) {
        const int runs = MAX_RUN_RETRIES + 1;
        // With no held record there is nothing to set aside, and the message is only logged as
        // dropped.
        if (!in_flight) {
            log(fmt::format("[RUN] run failed ({}) {} times; message dropped", outcome.why, runs));
            return std::nullopt;
        }
        // Zor's own messages are labelled "zor" in the log, and others by their sender id.
        const std::string from = in_flight->origin == in_flight::Origin::Zor ? "zor" : in_flight->from_id;
        // The count goes up before the call, so this wrapper's first set-aside is numbered 1, and
        // each one gets a new number. On success the guard removes the record.
        if (auto path = in_flight::set_aside(self_id, *in_flight, ++set_aside_count); !path) {
            // The record stays: the next wrapper to start gives it back.
            log(fmt::format("[RUN] run failed ({}) {} times; setting the message from={} aside FAILED: {}",
                            outcome.why, runs, from, path.error().message()));
            in_flight.reset();
        } else {
            log(fmt::format("[RUN] run failed ({}) {} times; message from={} set aside in {}", outcome.why, runs,
                            from, path->string()));
        }
        return std::nullopt;
    }
    // A Done run with no answer, or a blank one, gives nothing to route.
    if (!outcome.response || trim_ws(*outcome.response).empty())
        return std::nullopt;
    return std::move(outcome.response);
}

// Every CLI run goes through here, in the psyche directory with the CLI's child environment.
// quiet_since restarts after each run, even a failed one, so the next pulse counts its period from
// this run's end.
std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError> WrapperState::run_cli(
    std::vector<std::string> args, const std::string& input) {
    auto run = seams.run_child(claude::cli_run(psyche_id, cli_binary, std::move(args),
                                               common::core::kivery::psyche_dir().string(),
                                               claude::child_environment(common::core::spawn::current_environment()),
                                               input));
    quiet_since = seams.wall_clock();
    return run;
}

std::string WrapperState::compose_run_input(std::string_view message) const {
    // The time first, then the passive context, as the Psyche reads them.
    const std::string now = common::core::time::now_local_rfc3339();
    return claude::compose_input(now, message, compose_passive_context());
}

// session_uuid is replaced and published before the run, so even a failed init leaves later
// resumes pointed at the new id.
void WrapperState::init_session() {
    session_uuid = claude::new_session_uuid();
    last_fresh_launch = std::chrono::steady_clock::now();
    // Published before the run: the starter's boot row waits for it.
    const live::wrapper::wrapper_state::WrapperHandoffState published{session_uuid, gen,
                                                               lifecycle::instant_to_epoch(last_fresh_launch)};
    if (auto r = live::wrapper::wrapper_state::write_wrapper_state(psyche_id, published); !r)
        log(fmt::format("init_session: wrapper-state.json write failed: {}", r.error().message()));
    log(fmt::format("init_session: fresh session {} (psyche.md)", session_uuid));

    // psyche.md takes the place of the message, and the passive context is left empty.
    const std::string input = claude::compose_input(common::core::time::now_local_rfc3339(),
                                                    psyche_md::render(self_id, psyche_id), "");
    log(fmt::format("[STDIN] {} bytes to init", input.size()));
    auto r = run_cli(claude::fresh_session_args(session_uuid), input);
    if (!r) {
        log(fmt::format("[PSYCHE] init spawn FAILED: {}", common::core::spawn::describe(r.error())));
        return;
    }
    // A timed-out init logs nothing more.
    if (log_bounds(*this, "init", *r))
        return;
    const std::string out = lossy_utf8(r->stdout);
    const std::string err = lossy_utf8(r->stderr);
    if (out.empty())
        log(fmt::format("[PSYCHE] init (exit={}): (no output)", r->exit_code));
    else
        log_answer(*this, "init", r->exit_code, claude::extract_response_text(out));
    if (!trim_ws(err).empty())
        log_block(*this, "[PSYCHE] init stderr:", err);
}

// Runs one resume of the current session. It returns the answer, the exit code (-1 when there is
// no process result), the RunEnd and the reason.
RunOutcome WrapperState::resume_session_with_exit(std::string_view message) {
    const auto [first, preview] = claude::message_summary(message);
    log(fmt::format("[MSG] from={}: \"{}\"", first, preview));
    const std::string input = compose_run_input(message);
    log_block(*this, fmt::format("[STDIN] {} bytes to resume:", input.size()), input);

    auto r = run_cli(claude::resume_args(session_uuid), input);
    // Computed before any branch, so every return carries run_end's verdict. For example, a non-Io
    // spawn error returns {nullopt, -1, NotStarted, reason}.
    auto [end, why] = run_end(r);
    if (!r) {
        if (r.error().what == common::core::spawn::ChildFailure::Io)
            log(fmt::format("[PSYCHE] resume wait failed: {}", error_text(r.error().err)));
        else
            log(fmt::format("[PSYCHE] resume could not start {}: {}", cli_binary, why));
        return {std::nullopt, -1, end, std::move(why)};
    }
    // A failed stdin write is logged, but the run's output is still used.
    if (r->input_error)
        log(fmt::format("[STDIN] resume_session_with_exit write failed: {}", error_text(r->input_error)));
    // A timeout returns Failed with "time limit passed" and no answer.
    if (log_bounds(*this, "resume", *r))
        return {std::nullopt, -1, end, std::move(why)};
    const std::string out = lossy_utf8(r->stdout);
    const std::string err = lossy_utf8(r->stderr);
    if (!trim_ws(err).empty())
        log_block(*this, "[PSYCHE] resume stderr:", err);
    // Empty stdout keeps run_end's verdict, so exit 0 with no output still counts as Done, with no
    // response.
    if (out.empty()) {
        log(fmt::format("[PSYCHE] resume (exit={}): (no output)", r->exit_code));
        return {std::nullopt, r->exit_code, end, std::move(why)};
    }
    claude::Answer answer = claude::extract_response_text(out);
    log_answer(*this, "resume", r->exit_code, answer);
    // The CLI's complaint is never the Psyche's answer, nor a run that worked.
    if (answer.is_error)
        return {std::nullopt, r->exit_code == 0 ? -1 : r->exit_code, RunEnd::Failed, "the CLI reported an error"};
    std::string response = std::move(answer.text);
    log("auto-commit: git_commit_context after resume_session_with_exit");
    git_commit_context(common::core::kivery::psyche_dir(), self_id);
    (void)common::tracked::session::append_session_entry(self_id, session_uuid, "pulse");
    return {std::move(response), r->exit_code, end, std::move(why)};
}

// Always true, whatever the final run did.
bool WrapperState::final_session(std::string_view message) {
    (void)final_session_with_exit(message);
    return true;
}

// Returns -1 unless the process ran to its end within its limit. Exit 0 with an error answer also
// becomes -1, so keep_unfinished_final treats it as unfinished. A non-Io spawn error returns -1
// without a log line here.
std::int32_t WrapperState::final_session_with_exit(std::string_view message) {
    std::int32_t exit_code = -1;
    log("INIT_SIGNOFF detected, firing final context save");
    const std::string input = compose_run_input(message);
    log_block(*this, fmt::format("[STDIN] {} bytes to final:", input.size()), input);
    auto r = run_cli(claude::resume_args(session_uuid), input);
    if (!r) {
        if (r.error().what == common::core::spawn::ChildFailure::Io)
            log(fmt::format("[PSYCHE] final wait failed: {}", error_text(r.error().err)));
    } else {
        if (r->input_error)
            log(fmt::format("[STDIN] final_session write failed: {}", error_text(r->input_error)));
        if (!log_bounds(*this, "final", *r)) {
            exit_code = r->exit_code;
            const std::string out = lossy_utf8(r->stdout);
            const std::string err = lossy_utf8(r->stderr);
            if (out.empty()) {
                log(fmt::format("[PSYCHE] final (exit={}): (no output)", r->exit_code));
            } else {
                const claude::Answer answer = claude::extract_response_text(out);
                log_answer(*this, "final", r->exit_code, answer);
                // An error answer is no final run: a signoff drop keeps its file.
                if (answer.is_error && exit_code == 0)
                    exit_code = -1;
            }
            if (!trim_ws(err).empty())
                log_block(*this, "[PSYCHE] final stderr:", err);
        }
    }
    // These steps run even when the final run failed or never started.
    log("auto-commit: git_commit_context after final_session");
    git_commit_context(common::core::kivery::psyche_dir(), self_id);
    log("Final psyche invocation complete, wrapper exiting");
    return exit_code;
}

// Only an exit-0 run with a nonblank answer counts. Unlike run_message, there is no retry and no
// give-back.
std::optional<std::string> WrapperState::resume_session_checked(std::string_view message) {
    auto outcome = resume_session_with_exit(message);
    // A failed run's output is the CLI's complaint, not the Psyche's answer.
    if (!outcome.response || outcome.exit_code != 0 || trim_ws(*outcome.response).empty())
        return std::nullopt;
    return std::move(outcome.response);
}

// Each tier runs only when the one before got no answer: a plain retry, a retry through
// FALLBACK_CLI, then a fresh session and a retry.
void WrapperState::handle_pulse_trigger_recovery(std::string_view message) {
    log("[RECOVERY] tier 1: pulse got no answer, retrying the resume");
    if (resume_session_checked(message)) {
        log("[RECOVERY] tier 1 answered");
        return;
    }
    if (cli_binary != claude::FALLBACK_CLI) {
        log(fmt::format("[RECOVERY] tier 2: resuming through {}", claude::FALLBACK_CLI));
        // The swap sticks when tier 2 answers, so later runs keep the fallback CLI. Otherwise the
        // previous binary is restored. Tier 2 is skipped when the fallback is already in use.
        const std::string previous = std::exchange(cli_binary, std::string(claude::FALLBACK_CLI));
        if (resume_session_checked(message)) {
            log(fmt::format("[RECOVERY] tier 2 answered: {} from now on", claude::FALLBACK_CLI));
            return;
        }
        cli_binary = previous;
    }
    log("[RECOVERY] tier 3: starting a fresh session");
    // The fresh session drops the old context and starts again from psyche.md, and it is recorded
    // as a boot like the daily refresh.
    init_session();
    emit_inwrapper_boot(self_id, session_uuid);
    if (resume_session_checked(message))
        log("[RECOVERY] tier 3 answered");
    else
        log("[RECOVERY] no tier answered; waiting for the next pulse");
}

// Parses the answer's markers and delivers each one. REPLY goes to the message's sender, or to
// Self when the sender is unusable; NOTIFY goes to Self. Nothing here throws or stops the loop.
void WrapperState::route_markers(std::string_view message, std::string_view response) {
    auto deliver = [this](std::string_view kind, const std::string& target, const std::string& content,
                          std::uint32_t hops) {
        // A failed delivery must never end the wrapper, but it leaves a trace.
        common::msg::send::Outcome sent = std::unexpected(std::string("the delivery failed"));
        try {
            sent = common::msg::send::deliver_reply(target, psyche_id, content, hops);
        } catch (...) {
        }
        if (!sent)
            log(fmt::format("[MARKER] {} to {} LOST: {}", kind, target, sent.error()));
    };
    const auto parsed = markers::parse_answer(response);
    // Markers that were dropped are logged. The text says "nothing routed" when no valid marker is
    // left.
    if (!parsed.dropped.empty())
        log(fmt::format("[MARKER] {}: {}", parsed.markers.empty() ? "nothing routed; dropped" : "dropped",
                        markers::describe(parsed.dropped)));
    for (const auto& m : parsed.markers) {
        if (m.type == "REPLY") {
            // With no usable from attribute, a REPLY goes to Self with 0 hops.
            std::string target = self_id;
            std::uint32_t hops = 0;
            if (auto from = common::events::event_line::parse_event_from_attr(message); from && !from->empty()) {
                // A reply to ourselves would come back as the next message, without end.
                if (common::core::id_validate::validate_id(*from) && *from != psyche_id) {
                    target = *from;
                    // Each reply between agents adds one hop: a message that carries hops 3 is
                    // answered with hops 4.
                    hops = common::events::event_line::parse_event_hops_attr(message) + 1;
                } else {
                    log(fmt::format("[MARKER] REPLY sender {} bytes long is not a valid peer; replying to Self",
                                    from->size()));
                }
            }
            // Two agents answering each other would go on for ever: a chain
            // that no person or Self starts again ends here.
            if (hops > MAX_REPLY_HOPS) {
                // For example, with a MAX_REPLY_HOPS of 5, an incoming hops of 5 makes 6, and the
                // reply is not sent.
                log(fmt::format("[MARKER] REPLY to {} not sent: {} replies between agents in a row, the limit is {}",
                                target, hops, MAX_REPLY_HOPS));
                continue;
            }
            log(fmt::format("[MARKER] REPLY to {}: {} chars", target, char_count(m.content)));
            deliver(m.type, target, m.content, hops);
        } else if (m.type == "NOTIFY") {
            log(fmt::format("[MARKER] NOTIFY to {}: {} chars", self_id, char_count(m.content)));
            // A NOTIFY always goes to Self with 0 hops, so it never starts a chain.
            deliver(m.type, self_id, m.content, 0);
        } else {
            log(fmt::format("[MARKER] unknown marker type: {}", m.type));
        }
    }
}

// Soft-stops the Psyche's perch and removes the pid file only while the file still names this
// process.
void WrapperState::cleanup() {
    common::core::kivery::soft_stop_perch(common::core::kivery::perch_dir(psyche_id), psyche_id);
    // The pid file goes only while it still names this process (a successor
    // or a new start may have rewritten it).
    if (auto pid_file = live::start::psyche_wrapper_pid_file(self_id)) {
        auto text = common::core::files::read_file(*pid_file);
        // The file text is trimmed, so a trailing newline still matches the current pid.
        if (text && trim_ws(*text) == std::to_string(platform::process::current_pid())) {
            (void)common::core::no_follow::remove_entry(*pid_file);
        }
    }
    log("cleanup: psyche perch soft-stopped, wrapper exiting");
}

// Seals and rotates Self's session log for its current generation, adds a boot entry for the new
// session and bumps Self's tracked info. Every result is ignored.
void WrapperState::emit_inwrapper_boot(std::string_view self, std::string_view session_id) {
    const std::string id(self);
    (void)common::tracked::session::seal_and_rotate(id, live::status::current_generation(id));
    (void)common::tracked::session::append_session_entry(id, std::string(session_id), "boot");
    (void)common::tracked::info::bump_tracked_agent_info(id, "boot", {}, std::string());
}

// With no pulse file for Self, the passive context is an empty string.
std::string WrapperState::compose_passive_context() const {
    const fs::path path = common::core::kivery::pulse_dir() / (self_id + ".json");
    if (!file_exists(path))
        return {};
    return passive::outstanding_pulses_block(path, common::core::time::now_epoch_secs());
}

// A pending override is used once and cleared. Otherwise the wait is the period minus the time
// since the last CLI run, never below 0. For example, with a period of 300: quiet 120 s gives 180,
// and quiet 400 s gives 0.
std::uint64_t WrapperState::select_pulse_period() {
    if (next_pulse_override)
        return *std::exchange(next_pulse_override, std::nullopt);
    const auto now = seams.wall_clock();
    if (now < quiet_since)
        quiet_since = now;  // a clock set back never holds the pulse off longer than a period
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - quiet_since).count();
    return static_cast<std::uint64_t>(quiet) >= period ? 0 : period - static_cast<std::uint64_t>(quiet);
}

void WrapperState::log(std::string_view message) const { lifecycle::append_log_line(log_path, message); }

// Finds zor's own INIT_SIGNOFF rows still in the Psyche's spool, queues each one's final commune
// again as a commune, then marks all of them delivered in one call.
void WrapperState::drain_stale_init_signoffs() {
    const fs::path root = common::core::kivery::kivery_dir();
    auto rows = common::msg::spool::peek_all(psyche_id, root);
    if (!rows)
        return;
    // The ids are gathered and marked delivered together, after every commune has been queued.
    std::vector<std::int64_t> ids;
    // Judged by what the row is (zor's own envelope), never by what an
    // agent's text quotes.
    for (const auto& row : *rows) {
        if (!classify::is_own_init_signoff(row.origin, row.from_id, row.body, psyche_id))
            continue;
        ids.push_back(row.id);
        // The signoff is over, but what its final run never took in is not
        // lost: queued before the signoff is marked (a kill between repeats
        // it, never loses it).
        if (auto commune = live::signoff::final_commune_as_commune(row.body)) {
            if (auto r = common::msg::spool::spool_message(psyche_id, psyche_id, *commune, root,
                                                           common::msg::protocol::Origin::Zor);
                !r)
                log(fmt::format("carrying the final commune of a stale INIT_SIGNOFF over FAILED: {}", r.error().what()));
            else
                log(fmt::format("final commune of a stale INIT_SIGNOFF queued as a commune for {}", psyche_id));
        }
    }
    if (ids.empty())
        return;
    // If marking fails, the signoffs stay in the spool, though their communes are already queued.
    if (auto r = common::msg::spool::mark_delivered(psyche_id, ids, root); !r) {
        log(fmt::format("discarding {} stale INIT_SIGNOFF(s) from spool for {} FAILED: {}", ids.size(), psyche_id,
                        r.error().what()));
        return;
    }
    log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(), psyche_id));
}

// Writes to the same log file as WrapperState::log.
void log_block(const WrapperState& state, std::string_view header, std::string_view body) {
    lifecycle::append_log_block(state.log_path, header, body);
}

void git_commit_context(const fs::path&, std::string_view) {}

// Returns Self's session id only when it is present and UUID-shaped. The tag labels the log lines.
std::optional<std::string> WrapperState::self_session_to_summarise(std::string_view tag) const {
    const std::optional<std::string> session = orphan::read_self_session_uuid_from_info(self_id);
    if (!session) {
        log(fmt::format("[ECHO-FIRE] {}: no Self info.json.session_id; skipping echo-commune", tag));
        return std::nullopt;
    }
    // It becomes a command argument and a transcript file name.
    if (!classify::is_uuid_shape(*session)) {
        log(fmt::format("[ECHO-FIRE] {}: Self info.json.session_id is no session UUID ({} bytes); skipping "
                        "echo-commune",
                        tag, session->size()));
        return std::nullopt;
    }
    return session;
}

// Spawns the inner _echo-commune detached and does not wait for it. It returns only whether the
// spawn worked.
bool WrapperState::fire_echo_commune_inner(std::string_view session_uuid, bool force, bool forward_to_self) {
    common::core::spawn::ChildSpec spec;
    spec.program = exe.string();
    spec.args = echo_fire::build_inner_argv(session_uuid, self_id, psyche_id, force, forward_to_self);
    auto pid = seams.spawn_detached(spec);
    if (!pid) {
        log(fmt::format("[ECHO-FIRE] _echo-commune spawn FAILED: {}", common::core::spawn::describe(pid.error())));
        return false;
    }
    log(fmt::format("[ECHO-FIRE] _echo-commune started pid={}: {}", *pid, fmt::join(spec.args, " ")));
    return true;
}

// There are three outcomes: with no sentinel, nothing happens; with a fresh sentinel, the next
// poll may be shortened; with a due sentinel, a fire is tried and the sentinel is removed.
void WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = echo_fire::sentinel_path(psyche_id);
    const auto decision = echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW, seams.wall_clock());
    if (std::holds_alternative<echo_fire::SkipNoSentinel>(decision))
        return;
    if (const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision)) {
        // Rounded up, so the next look finds the window crossed.
        const auto secs = std::chrono::ceil<std::chrono::seconds>(fresh->remaining).count();
        // For example, 12.3 s remaining is rounded up to 13 before clamp_short_pulse.
        const std::uint64_t wait = echo_fire::clamp_short_pulse(static_cast<std::uint64_t>(secs));
        // Never longer than the configured period: pulses must not come later.
        if (wait < period) {
            next_pulse_override = wait;
            log(fmt::format("[ECHO-FIRE] cadence: {}; next poll in {}s", echo_fire::describe(decision), wait));
        }
        return;
    }
    log("[ECHO-FIRE] cadence: sentinel due, firing _echo-commune");
    auto session = self_session_to_summarise("cadence");
    // Without a session there is nothing to summarise until Self idles again;
    // a failed start keeps the sentinel so the next pass tries again.
    if (session && !fire_echo_commune_inner(*session, false, false))
        return;
    // Reached after a successful spawn, and also when Self has no usable session.
    if (auto ec = common::core::no_follow::remove_entry(sentinel))
        log(fmt::format("[ECHO-FIRE] cadence: could not remove {}: {}", sentinel.string(), ec.message()));
}

void WrapperState::fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                                           std::string_view source) {
    log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                    prior_session, forward_to_self, source));
    (void)fire_echo_commune_inner(prior_session, true, forward_to_self);
}

// Both entry points end in a detached, forced fire, and a spawn failure is only logged.
void WrapperState::dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) {
    fire_echo_commune_force(prior_session, forward_to_self, source);
}

// Returns true only when Self is still gone after ORPHAN_GRACE. While Self's signoff waits in the
// spool, it returns false, so the poll can deliver the final run.
bool WrapperState::check_orphan() {
    if (!orphan::self_is_gone(self_id))
        return false;
    // Self signed off while a run was busy: its envelope waits in the spool,
    // and the next poll hands it over for the final run, as when idle.
    if (lifecycle::signoff_waiting(psyche_id)) {
        log("Self signed off; its INIT_SIGNOFF waits in the spool, polling for the final run");
        return false;
    }

    // Self's last stretch reaches the Psyche even if Self comes back below.
    if (auto session = self_session_to_summarise("orphan-path")) {
        log(fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit {}s)",
                        orphan::orphan_fire_limit().count()));
        const auto args = orphan::build_orphan_fire_args(*session, self_id, psyche_id);
        // Runs through run_child and waits for the result, unlike the detached cadence fire.
        const auto outcome = orphan::dispatch_orphan_fire(seams.run_child, exe, args);
        if (const auto* c = std::get_if<orphan::Captured>(&outcome); c && c->timed_out)
            log(fmt::format("[ECHO-FIRE] orphan-path: timed out after {}s: process group ended",
                            orphan::orphan_fire_limit().count()));
        else if (c)
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}", c->exit_code,
                            c->stdout_bytes, c->stderr_bytes));
        else
            log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                            std::get<orphan::SpawnFailed>(outcome).reason));
    }

    log("Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
    seams.sleep(orphan::ORPHAN_GRACE);
    if (!orphan::self_is_gone(self_id)) {
        log("Self parent recovered during grace period, continuing normally");
        return orphan::classify_orphan_return(false);
    }
    log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    const std::string envelope = live::signoff::compose_init_signoff_payload(
        common::core::time::now_local_rfc3339(), common::tracked::stamp::stamp(), std::nullopt);
    std::error_code ec;
    // The envelope is sent only while the ready file exists, and the function returns either way.
    if (fs::exists(common::core::kivery::ready_file(psyche_id), ec)) {
        // Whatever the messaging layer does, the wrapper still gets to stop.
        try {
            (void)common::msg::send::deliver_own(psyche_id, "", envelope);
        } catch (...) {
        }
    }
    return orphan::classify_orphan_return(true);
}

// Forwards to drops.consume with this state.
arms::FileDropOutcome WrapperState::dispatch_drop(std::string_view kind, std::string_view path) {
    return process_file_drop(kind, path);
}

arms::FileDropOutcome WrapperState::process_file_drop(std::string_view kind, std::string_view path) {
    return drops.consume(*this, kind, path);
}

// -1 when the resume produced no process result.
std::int32_t WrapperState::run_commune(std::string_view envelope) { return resume_session_with_exit(envelope).exit_code; }

std::int32_t WrapperState::run_final(std::string_view envelope) { return final_session_with_exit(envelope); }

// A failed state write does not stop the handoff. The successor then finds no usable state and
// starts a fresh session. A false return leaves this wrapper running as before.
bool WrapperState::perform_wrapper_handoff(const fs::path& target) {
    // Written before anything of the new executable runs: the successor
    // resumes this session instead of starting one.
    const live::wrapper::wrapper_state::WrapperHandoffState state{session_uuid, gen,
                                                         lifecycle::instant_to_epoch(last_fresh_launch)};
    if (auto r = live::wrapper::wrapper_state::write_wrapper_state(psyche_id, state); !r)
        log(fmt::format("HANDOFF wrapper: state write failed: {}", r.error().message()));

    common::core::spawn::ChildSpec spec;
    spec.program = target.string();
    spec.args = wrapper_handoff::successor_args(*this);
    spec.env = wrapper_handoff::successor_environment(common::core::spawn::current_environment());
    auto pid = seams.spawn_detached(spec);
    if (!pid) {
        log("HANDOFF wrapper: spawn_detached returned err");
        return false;
    }
    // Only a hint for `live stop` and the health loop: a failure ends nothing.
    if (auto file = live::start::psyche_wrapper_pid_file(self_id)) {
        if (auto r = common::core::kivery::atomic_write_string(*file, std::to_string(*pid)); !r)
            log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", file->string(), r.error().message()));
    }
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    return true;
}

}  // namespace live::wrapper::wrapper
