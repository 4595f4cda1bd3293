#include "live/wrapper/echo_fire.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spawn.hpp"
#include "common/types.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper::echo_fire {

namespace fs = std::filesystem;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

TimePoint to_time_point(const struct statx_timestamp& ts) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

// Present when the metadata can be read at all (following links).
std::optional<struct statx> read_times(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return std::nullopt;
    return stx;
}

std::optional<Age> age_of(const struct statx& stx, TimePoint now) {
    std::optional<TimePoint> born;
    if (stx.stx_mask & STATX_BTIME)
        born = to_time_point(stx.stx_btime);
    else if (stx.stx_mask & STATX_MTIME)
        born = to_time_point(stx.stx_mtime);
    if (!born)
        return std::nullopt;
    if (*born > now)
        return Age::max();
    return std::chrono::duration_cast<Age>(now - *born);
}

}  // namespace

std::string describe(const FireDecision& decision) {
    return std::visit(Overloaded{
                          [](const Fire&) { return std::string("Fire"); },
                          [](const SkipNoSentinel&) { return std::string("SkipNoSentinel"); },
                          [](const SkipSentinelFresh& f) {
                              return fmt::format("SkipSentinelFresh {{ remaining: {:.3f}s }}",
                                                 std::chrono::duration<double>(f.remaining).count());
                          },
                      },
                      decision);
}

fs::path sentinel_path(std::string_view psyche_id) { return common::kivery::perch_dir(psyche_id) / SENTINEL_NAME; }

std::optional<Age> sentinel_age(const fs::path& sentinel, TimePoint now) {
    auto stx = read_times(sentinel);
    return stx ? age_of(*stx, now) : std::nullopt;
}

FireDecision fire_decision(const fs::path& sentinel, Age window, TimePoint now) {
    auto stx = read_times(sentinel);
    if (!stx)
        return SkipNoSentinel{};
    auto age = age_of(*stx, now);
    if (!age || *age >= window)
        return Fire{};
    return SkipSentinelFresh{window - *age};
}

bool should_fire(const fs::path& sentinel, Age window, TimePoint now) {
    return std::holds_alternative<Fire>(fire_decision(sentinel, window, now));
}

std::uint64_t clamp_short_pulse(std::uint64_t secs) { return std::max(secs, SHORT_PULSE_FLOOR_SECS); }

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
    std::vector<std::string> args{std::string(ECHO_COMMUNE_COMMAND)};
    if (force)
        args.emplace_back("--force");
    if (forward_to_self)
        args.emplace_back("--forward-to-self");
    args.emplace_back(session_uuid);
    args.emplace_back(self_id);
    args.emplace_back(psyche_id);
    return args;
}

}  // namespace live::wrapper::echo_fire

namespace fs = std::filesystem;

std::optional<std::string> live::wrapper::WrapperState::self_session_to_summarise(
    std::string_view tag) const {
    std::optional<std::string> session;
    if (auto text = common::files::read_file(common::kivery::info_file(self_id)))
        if (auto info = common::types::parse_info_json(*text); info && !info->session_id.empty())
            session = info->session_id;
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

bool live::wrapper::WrapperState::fire_echo_commune_inner(std::string_view session_uuid, bool force,
                                                          bool forward_to_self) {
    platform::ChildSpec spec;
    spec.program = exe.string();
    spec.args = echo_fire::build_inner_argv(session_uuid, self_id, psyche_id, force, forward_to_self);
    auto pid = seams.spawn_detached(spec);
    if (!pid) {
        log(fmt::format("[ECHO-FIRE] _echo-commune spawn FAILED: {}", common::spawn::describe(pid.error())));
        return false;
    }
    log(fmt::format("[ECHO-FIRE] _echo-commune started pid={}: {}", *pid, fmt::join(spec.args, " ")));
    return true;
}

void live::wrapper::WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = echo_fire::sentinel_path(psyche_id);
    const auto decision = echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW, seams.wall_clock());
    if (std::holds_alternative<echo_fire::SkipNoSentinel>(decision))
        return;
    if (const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision)) {
        // Rounded up, so the next look finds the window crossed.
        const auto secs = std::chrono::ceil<std::chrono::seconds>(fresh->remaining).count();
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
    std::error_code ec;
    fs::remove(sentinel, ec);
    if (ec)
        log(fmt::format("[ECHO-FIRE] cadence: could not remove {}: {}", sentinel.string(), ec.message()));
}

void live::wrapper::WrapperState::fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                                           std::string_view source) {
    log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                    prior_session, forward_to_self, source));
    (void)fire_echo_commune_inner(prior_session, true, forward_to_self);
}

void live::wrapper::WrapperState::dispatch_force(std::string_view prior_session, bool forward_to_self,
                                                 std::string_view source) {
    fire_echo_commune_force(prior_session, forward_to_self, source);
}

