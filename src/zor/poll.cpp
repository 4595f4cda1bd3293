#include "zor/poll.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <expected>
#include <set>

#include <fmt/format.h>
#include <unistd.h>

#include "common/core/escape.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/refusal.hpp"
#include "common/core/time.hpp"
#include "common/core/trace.hpp"
#include "common/core/records.hpp"
#include "common/core/process.hpp"
#include "common/core/recorded_process.hpp"
#include "common/events/alarms.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/handoff.hpp"
#include "platform/process.hpp"
#include "zor/poll_support.hpp"
#include "cli/refuse.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace zor::poll {

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
// A zero timeout would spin; every wait lasts at least this long.
constexpr std::uint64_t kMinWaitMs = 20;
constexpr std::uint64_t kMaxWaitMs = 2147483647;
// How often a stream-mode poll looks for a newer installed build.
constexpr auto kHandoffCheckEvery = seconds(30);
// How often a waiting poll under the wrapper looks (one stat a look): a
// newer build then takes over within seconds, not at the next pulse.
constexpr auto kDeferCheckEvery = seconds(3);
// The longest a wait goes without looking for a stop signal: one that comes
// just before the wait starts does not cut it short.
constexpr auto kStopCheckEvery = milliseconds(250);

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

void install_signal_handlers() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait returns early and the loop sees the flag
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    // A reader that went away shows as a failed write, not a dead process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool env_is(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v && value == v;
}

void trace(const std::string& line) {
    if (common::core::trace::enabled())
        std::cerr << "[POLL] " << line << std::endl;
}

// Under the wrapper a newer build is the wrapper's to start: its poll says so
// and ends, with nothing on standard output.
int defer_handoff(const std::string& id) {
    std::cerr << "HANDOFF_DEFER: " << id << std::endl;
    return 2;
}

// A spool this poll can't use would keep its messages unseen behind pulse
// triggers: the poll names it and ends instead. A spool another process
// holds locked past SQLite's wait is only busy, and tried again.
std::optional<int> end_if_unusable(const std::string& id, const common::msg::sqlite::Error& e) {
    if (common::msg::sqlite::is_busy(e)) {
        trace(fmt::format("spool of {} busy: {}", id, e.what()));
        return std::nullopt;
    }
    return cli::refuse::refuse(fmt::format(
        "SPOOL_UNUSABLE: {}: {}", common::msg::spool::spool_file(id, common::core::kivery::kivery_dir()).string(),
        e.what()));
}

bool print_lines(const std::vector<std::string>& lines) {
    return common::events::event_line::print_event_lines(std::cout, lines);
}

// Replaces this process with the newer build, run with this poll's whole
// command line (its pulse, time-out and setup included). Returns only when
// that could not be started.
void hand_off(const fs::path& exe, const cli::commands::Commands::Poll& args) {
    std::vector<std::string> argv{exe.string()};
    if (auto own = platform::process::read_cmdline(platform::process::current_pid()); own && own->size() > 1) {
        argv.insert(argv.end(), own->begin() + 1, own->end());
    } else {
        auto list = zor::poll_support::rewrite_listen_argv(args.id, args.live, args.psyche);
        argv.insert(argv.end(), list.begin(), list.end());
    }
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::cout.flush();
    ::setenv(std::string(live::wrapper::handoff::HANDOFF_CHILD_ENV).c_str(), "1", 1);
    ::execv(exe.c_str(), cargv.data());
    ::unsetenv(std::string(live::wrapper::handoff::HANDOFF_CHILD_ENV).c_str());
    std::cerr << "WARNING: hand-off to " << exe.string() << " failed; polling on with this build" << std::endl;
}

// An earlier setup's coding-agent process that still runs as another
// session loses the perch to this one: one line says so. Only the process
// the record names counts (a pid reused since is no session of ours).
void warn_if_taken_from_a_live_session(const std::string& id, const common::core::records::InfoJson& earlier,
                                       const std::optional<std::uint32_t>& parent,
                                       const std::optional<std::string>& session_id) {
    namespace recorded = common::core::recorded_process;
    if (!earlier.parent_pid || earlier.parent_pid == parent)
        return;
    if (session_id && !earlier.session_id.empty() && *session_id == earlier.session_id)
        return;
    const auto verdict =
        recorded::check(recorded::written_within(*earlier.parent_pid, common::core::records::started_span(earlier)));
    if (verdict != recorded::Verdict::Same)
        return;
    std::cerr << fmt::format("WARNING: perch {} was set up by session \"{}\" (pid {}), which still runs; its "
                             "messages now go to this session",
                             id, common::core::escape::control_escape(earlier.session_id), *earlier.parent_pid)
              << std::endl;
}

// The perch's lock for --setup, taken before the listener registers: a
// setup refused it has registered nothing and made nothing, so its exit
// leaves the row and the record of a poll that listens there as they were.
std::expected<common::core::lock::FileLock, std::string> lock_for_setup(const std::string& id) {
    const fs::path perch = common::core::kivery::perch_dir(id);
    auto held = common::core::perch_record::lock_perch(perch);
    if (!held)
        return std::unexpected(held.error().message());
    if (auto ec = common::core::kivery::make_private_dirs(perch))
        return std::unexpected(fmt::format("could not make {}: {}", perch.string(), ec.message()));
    return std::move(*held);
}

// Writes the perch record and `ready` for --setup, by the holder of the
// perch's lock (lock_for_setup), once the listener is registered. A setup
// names the session that runs it: its pid, start time (a signoff tells the
// recorded process by the two), coding-agent process and, when given,
// session id. What the record holds of the perch itself (state, cwd,
// history) is kept. Read and write under the one hold: a follow or a patch
// at once never writes back what this setup replaced.
std::expected<void, std::string> set_up_perch(const cli::commands::Commands::Poll& args,
                                              const common::core::lock::FileLock& held) {
    using common::core::records::PerchState;
    const fs::path perch = common::core::kivery::perch_dir(args.id);
    const auto parent = common::core::process::get_parent_pid();
    std::optional<common::core::records::InfoJson> info;
    if (auto parsed = common::core::records::read_info_json(perch / "info.json"))
        info = std::move(*parsed);
    if (info) {
        warn_if_taken_from_a_live_session(args.id, *info, parent, args.session_id);
        info->pid = common::core::records::PidValue::Numeric(std::uint32_t(::getpid()));
        common::core::records::name_session_process(*info, parent, common::core::time::now_epoch_secs());
        if (args.session_id)
            info->session_id = *args.session_id;
    } else {
        PerchState state = args.psyche ? PerchState::Psyche : args.live ? PerchState::Live : PerchState::Listener;
        // A plain listener belongs to no project: with a cwd the picker
        // would file it under this repository.
        std::optional<std::string> cwd;
        std::error_code ec;
        if (auto dir = fs::current_path(ec); !ec && state != PerchState::Listener)
            cwd = dir.string();
        info = common::core::records::InfoJson::make(args.id, args.mode, std::uint32_t(::getpid()), args.session_id.value_or(""),
                                             state, parent, cwd);
    }
    if (auto written = common::core::perch_record::write(held, perch, *info); !written)
        return std::unexpected(fmt::format("could not write {}: {}", (perch / "info.json").string(),
                                           written.error().message()));
    (void)common::core::kivery::atomic_write_string(common::core::kivery::ready_file(args.id), "");
    return {};
}

std::string not_set_up(const std::string& id, const std::string& why) {
    return fmt::format("error: perch {} not set up: {}", id, why);
}

class PollLoop {
public:
    PollLoop(const cli::commands::Commands::Poll& args, bool may_hand_off,
             live::wrapper::handoff::HandoffWatch* defer_watch)
        : args_(args),
          may_hand_off_(may_hand_off),
          defer_watch_(defer_watch),
          timeout_ms_(std::clamp<std::uint64_t>(args.timeout, kMinWaitMs, kMaxWaitMs)),
          alarm_path_(common::core::kivery::pulse_dir() / (args.id + ".json")) {
        if (args.id.ends_with(kPsycheSuffix)) {
            std::string self = args.id.substr(0, args.id.size() - kPsycheSuffix.size());
            if (common::core::id_validate::validate_id(self)) {
                self_id_ = self;
                project_dir_ = live::wrapper::file_drop::drop_project_dir(self);
            }
        }
        std::error_code ec;
        watch_ready_ = fs::exists(common::core::kivery::ready_file(args.id), ec);
        reload_alarms_if_changed();
    }

    int run(common::msg::listener::PerchListener& listener) {
        last_delivery_ = steady_clock::now();
        last_handoff_check_ = last_delivery_;
        while (!g_stop) {
            if (handoff_due())
                return 0;
            if (defer_watch_ && defer_watch_->newer_build())
                return defer_handoff(args_.id);
            drain_alarms();
            auto done = hand_out_queued();
            for (const auto& s : common::msg::set_aside::take_set_aside())
                std::cerr << common::msg::set_aside::set_aside_warning(s) << std::endl;
            if (done)
                return *done;
            if (g_stop)
                break;
            // Before the drops: one announced at every poll (which its
            // taker may refuse) must not hold a due pulse off.
            if (pulse_due()) {
                print_lines({fmt::format("PULSE_TRIGGER ({})", common::core::time::now_iso_utc())});
                return 0;
            }
            if (auto done = announce_drops())
                return *done;
            if (ready_gone())
                break;
            // A registry made anew since has lost our row: senders would queue until a restart.
            (void)common::msg::registry::register_again_if_lost(args_.id, listener.address(),
                                                                common::core::kivery::kivery_dir());
            auto frame = wait_for_frame(listener, next_deadline());
            if (!frame)
                continue;
            if (auto done = deliver(*frame))
                return *done;
        }
        return 0;
    }

    // The newer build to hand off to once the listener has closed.
    const std::optional<fs::path>& successor() const { return successor_; }

private:
    bool handoff_due() {
        if (!may_hand_off_ || steady_clock::now() - last_handoff_check_ < kHandoffCheckEvery)
            return false;
        last_handoff_check_ = steady_clock::now();
        successor_ = live::wrapper::handoff::handoff_available();
        return successor_.has_value();
    }

    // One wait until the deadline, in short slices, so that a stop signal
    // ends it soon however long --timeout is.
    static std::optional<common::msg::listener::UnackedFrame> wait_for_frame(
        common::msg::listener::PerchListener& listener, steady_clock::time_point deadline) {
        for (;;) {
            auto frame = listener.blocking_until(std::min(deadline, steady_clock::now() + kStopCheckEvery));
            if (frame || g_stop || steady_clock::now() >= deadline)
                return frame;
        }
    }

    using Outcome = common::events::event_line::Emitted;

    // Prints one delivery; Failed when standard output is gone.
    Outcome print_delivery(const std::string& sender, const std::string& body, common::msg::protocol::Origin origin,
                           std::uint32_t hops) {
        // Only the wrapper reads a reply's hop count: other agents' lines stay as they were.
        auto outcome = common::events::event_line::emit_event_line(args_.id, sender, body, args_.psyche, std::cout,
                                                                   origin, args_.psyche ? hops : 0);
        if (outcome == Outcome::Printed)
            last_delivery_ = steady_clock::now();
        return outcome;
    }

    // A status ends the loop: after the first delivery under --once, or when
    // standard output is gone.
    std::optional<int> end_after(Outcome outcome) const {
        if (outcome == Outcome::Failed)
            return 1;
        if (outcome == Outcome::Printed && args_.once)
            return 0;
        return std::nullopt;
    }

    // The sender is answered only once the message is kept: printed and
    // flushed, or (when standard output is gone) in our spool for the next
    // poll. Killed before that, the sender spools it itself.
    std::optional<int> deliver(common::msg::listener::UnackedFrame& frame) {
        auto parsed = common::msg::protocol::parse_payload(frame.frame());
        auto outcome = print_delivery(parsed.sender, parsed.body, parsed.origin, parsed.hops);
        if (outcome != Outcome::Failed || common::msg::spool::spool_message(args_.id, parsed.sender, parsed.body,
                                                                            common::core::kivery::kivery_dir(),
                                                                            parsed.origin, parsed.hops))
            frame.ack();
        return end_after(outcome);
    }

    // Queued messages, oldest first, one per drain: a row is marked delivered
    // only once its lines are out, so one that could not be printed stays
    // where it is, and no spool transaction is open while it prints.
    // Deferred rows wait for the hooks unless this is a Psyche. A stop
    // signal ends a long backlog between two messages; the rest stays queued.
    std::optional<int> hand_out_queued() {
        const common::msg::spool::Pending which{.deferred = args_.psyche, .limit = 1};
        while (!g_stop) {
            auto outcome = Outcome::Nothing;
            auto taken = common::msg::spool::drain_through(
                args_.id, common::core::kivery::kivery_dir(),
                [&](const std::vector<common::msg::spool::SpoolRow>& rows) -> std::size_t {
                    const auto& row = rows.front();
                    // A stored sender that is no valid id can't be replied to: anonymous.
                    bool known = common::core::id_validate::validate_id(row.from_id).has_value();
                    outcome = print_delivery(known ? row.from_id : std::string(), row.body, row.origin, row.hops);
                    return outcome == Outcome::Failed ? 0 : 1;
                },
                which);
            if (auto end = end_after(outcome))
                return end;
            if (!taken)
                return end_if_unusable(args_.id, taken.error());
            if (*taken == 0)
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<int> announce_drops() {
        if (!self_id_)
            return std::nullopt;
        auto fresh = zor::poll_support::dedupe_drops(
            emitted_, zor::poll_support::scan_drop_files(project_dir_, *self_id_));
        for (const auto& d : fresh) {
            if (!print_lines({zor::poll_support::compose_file_drop_event(d.kind, d.path, *self_id_)}))
                return 1;
            last_delivery_ = steady_clock::now();
            if (args_.once)
                return 0;
        }
        return std::nullopt;
    }

    // The alarm file changes under us when `new-alarm` adds one.
    void reload_alarms_if_changed() {
        std::error_code ec;
        auto mtime = fs::last_write_time(alarm_path_, ec);
        std::optional<fs::file_time_type> now_mtime = ec ? std::nullopt : std::optional(mtime);
        if (loaded_ && now_mtime == alarm_mtime_)
            return;
        auto [entries, stamp] = common::events::alarms::load_with_mtime(alarm_path_);
        alarms_ = std::move(entries);
        alarm_mtime_ = stamp;
        loaded_ = true;
    }

    void drain_alarms() {
        reload_alarms_if_changed();
        common::events::alarms::drain_due_into_cache(alarms_, args_.id, alarm_path_);
    }

    bool pulse_due() const {
        return args_.pulse_interval &&
               steady_clock::now() - last_delivery_ >= seconds(std::int64_t(std::min<std::uint64_t>(
                                                           *args_.pulse_interval, kMaxWaitMs)));
    }

    steady_clock::time_point next_deadline() const {
        auto deadline = zor::poll_support::compute_loop_deadline(timeout_ms_,
                                                                    common::events::alarms::next_pulse_epoch(alarms_));
        if (args_.pulse_interval)
            deadline = std::min(deadline, last_delivery_ + seconds(std::int64_t(std::min<std::uint64_t>(
                                                               *args_.pulse_interval, kMaxWaitMs))));
        return deadline;
    }

    // A soft stop removes `ready`: a perch that had one stops listening.
    bool ready_gone() const {
        std::error_code ec;
        return watch_ready_ && !fs::exists(common::core::kivery::ready_file(args_.id), ec);
    }

    const cli::commands::Commands::Poll& args_;
    bool may_hand_off_;
    live::wrapper::handoff::HandoffWatch* defer_watch_;
    std::optional<fs::path> successor_;
    steady_clock::time_point last_handoff_check_;
    std::uint64_t timeout_ms_;
    fs::path alarm_path_;
    std::vector<common::events::alarms::PulseEntry> alarms_;
    std::optional<fs::file_time_type> alarm_mtime_;
    bool loaded_ = false;
    std::optional<std::string> self_id_;
    fs::path project_dir_;
    std::set<std::string> emitted_;
    bool watch_ready_ = false;
    steady_clock::time_point last_delivery_;
};

}  // namespace

int run(const cli::commands::Commands::Poll& args) {
    if (!common::core::id_validate::validate_id(args.id))
        return cli::refuse::refuse(common::core::refusal::invalid_id(args.id));
    if (args.mode != "listen")
        return cli::refuse::refuse(fmt::format("zor poll: unknown mode '{}' (expected 'listen')", args.mode));
    // Through a planted link the perch's record and spool would be written outside the tree.
    if (common::core::kivery::refuse_link(common::core::kivery::perch_dir(args.id)))
        return cli::refuse::refuse(fmt::format("LINKED_PERCH:{} (the perch directory is a symbolic link)", args.id));
    // Under the wrapper the wrapper hands itself off first; its poll leaves
    // the perch alone and says so.
    const bool under_wrapper = env_is(std::string(live::wrapper::handoff::UNDER_WRAPPER_ENV).c_str(), "1");
    live::wrapper::handoff::HandoffWatch defer_watch(kDeferCheckEvery);  // before the first look: no install missed
    if (under_wrapper && live::wrapper::handoff::handoff_available())
        return defer_handoff(args.id);
    // A stream-mode poll hands itself off; its successor never does again.
    const bool may_hand_off = !under_wrapper && !args.once && !zor::poll_support::is_handoff_child();
    if (may_hand_off)
        if (auto exe = live::wrapper::handoff::handoff_available())
            hand_off(*exe, args);
    // Found before the perch is set up or registered, not at the first message.
    if (auto usable = common::msg::spool::check_usable(args.id, common::core::kivery::kivery_dir()); !usable)
        if (auto end = end_if_unusable(args.id, usable.error()))
            return *end;
    install_signal_handlers();

    int status = 0;
    std::optional<fs::path> successor;
    {
        // A setup holds the perch's lock from before registering until its
        // record is written: a second setup at once registers only after
        // this one wrote, so the row and the record name the same poll.
        std::optional<common::core::lock::FileLock> setup_lock;
        if (args.setup) {
            auto held = lock_for_setup(args.id);
            if (!held)
                return cli::refuse::refuse(not_set_up(args.id, held.error()));
            setup_lock = std::move(*held);
        }
        auto listener = common::msg::listener::PerchListener::bind(
            args.id, milliseconds(std::clamp<std::uint64_t>(args.timeout, kMinWaitMs, kMaxWaitMs)));
        if (!listener)
            return cli::refuse::refuse(listener.error());
        // Written once listening, so `ready` means a sender reaches us live.
        if (setup_lock) {
            auto set_up = set_up_perch(args, *setup_lock);
            setup_lock->release();  // before the listener may close: its close takes the lock
            if (!set_up) {
                // The record is not this poll's: its close takes only its row.
                listener->leave_record();
                return cli::refuse::refuse(not_set_up(args.id, set_up.error()));
            }
        }
        trace(fmt::format("listening as {} on {}", args.id, listener->address().to_string()));
        PollLoop loop(args, may_hand_off, under_wrapper ? &defer_watch : nullptr);
        status = loop.run(*listener);
        successor = loop.successor();
    }
    if (successor) {
        hand_off(*successor, args);
        return 1;
    }
    return status;
}

}  // namespace zor::poll
