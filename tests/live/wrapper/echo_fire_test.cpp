// When the wrapper fires `_echo-commune`: the sentinel's age against the
// window (clock injected), the argument lists, the cadence step and the
// forced fire of a FIRE_ECHO_COMMUNE_NOW request.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/wrapper.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::echo_fire;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testsupport::TempHome;
using testsupport::write_file;
using namespace wrapper_test;

namespace {

using Args = std::vector<std::string>;
// A well-formed UUID used as the prior session in forced requests; the forced-fire test expects it
// copied verbatim into the spawned argument list.
constexpr const char* PRIOR = "ABCDEF12-3456-789A-BCDE-F12345678901";

}  // namespace

// With no file, every window gives SkipNoSentinel and should_fire is false even at a zero window:
// a missing sentinel is never due.
TEST(EchoFireDecision, AgesTheSentinelFromItsBirth) {
    TempHome h;
    const fs::path sentinel = h.root() / ".more-done";
    const auto now = system_clock::now();
    EXPECT_EQ(fire_decision(sentinel, ECHO_COMMUNE_WINDOW, now), FireDecision(SkipNoSentinel{}));
    EXPECT_EQ(fire_decision(sentinel, 0s, now), FireDecision(SkipNoSentinel{}));
    EXPECT_FALSE(should_fire(sentinel, 0s, now));

    // The one-argument form gives nullopt for a missing file, not an age of zero.
    EXPECT_EQ(sentinel_age(sentinel), std::nullopt);
    write_file(sentinel, "");
    auto age = sentinel_age(sentinel, system_clock::now());
    ASSERT_TRUE(age);
    // Five seconds of slack covers a slow runner between writing the file and reading the clock.
    EXPECT_LT(*age, 5s);
    const auto fresh = fire_decision(sentinel, ECHO_COMMUNE_WINDOW);
    ASSERT_TRUE(std::holds_alternative<SkipSentinelFresh>(fresh)) << describe(fresh);
    // remaining is the window minus the age, so with an age under 5 s it lies in (window − 5 s,
    // window].
    EXPECT_GT(std::get<SkipSentinelFresh>(fresh).remaining, ECHO_COMMUNE_WINDOW - 5s);
    EXPECT_LE(std::get<SkipSentinelFresh>(fresh).remaining, ECHO_COMMUNE_WINDOW);
    // At a zero window any existing sentinel is due; at the full window a fresh one is held back.
    EXPECT_TRUE(should_fire(sentinel, 0s));
    EXPECT_FALSE(should_fire(sentinel, ECHO_COMMUNE_WINDOW));

    // Rewriting keeps its age; only a new file starts a new one.
    const auto later = system_clock::now() + 16min;
    // This write reuses the existing file, so its birth stays put: 16 minutes on, the age passes
    // the 900 s window and it fires.
    write_file(sentinel, "");
    EXPECT_TRUE(should_fire(sentinel, ECHO_COMMUNE_WINDOW, later));
    // Ten minutes after birth, 900 s minus about 600 s leaves just under five minutes, hence the
    // (4 min, 5 min] bounds.
    const auto ten = fire_decision(sentinel, ECHO_COMMUNE_WINDOW, system_clock::now() + 10min);
    ASSERT_TRUE(std::holds_alternative<SkipSentinelFresh>(ten));
    EXPECT_GT(std::get<SkipSentinelFresh>(ten).remaining, 4min);
    EXPECT_LE(std::get<SkipSentinelFresh>(ten).remaining, 5min);
    // A birth in the future (the clock was set back) counts as due.
    EXPECT_TRUE(should_fire(sentinel, ECHO_COMMUNE_WINDOW, system_clock::now() - 1h));
    // The age saturates to Age::max when now precedes the birth, which exceeds any window.
    EXPECT_EQ(sentinel_age(sentinel, system_clock::now() - 1h), Age::max());

    // After removal even a zero window does not fire; a newly written file has a new birth and is
    // fresh against the full window.
    fs::remove(sentinel);
    EXPECT_FALSE(should_fire(sentinel, 0s));
    write_file(sentinel, "");
    EXPECT_FALSE(should_fire(sentinel, ECHO_COMMUNE_WINDOW));
    EXPECT_TRUE(should_fire(sentinel, 0s));
}

TEST(EchoFireDecision, ShortPulseAndArgumentLists) {
    // The cadence cases below count down from this 900 s.
    EXPECT_EQ(ECHO_COMMUNE_WINDOW, 900s);
    // Values below 60 are raised to 60, and 60 and above are left alone: 59 becomes 60, 61 stays
    // 61.
    for (auto [in, out] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 60}, {30, 60}, {59, 60}, {60, 60}, {61, 61}, {500, 500}})
        EXPECT_EQ(clamp_short_pulse(in), out) << in;

    // The order is fixed: subcommand, --force, --forward-to-self, then uuid, self and psyche, so
    // flags always precede the positional values.
    EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
              (Args{"_echo-commune", "uuid-c", "self-c", "psyche-c"}));
    EXPECT_EQ(build_inner_argv("u", "s", "p", true, false), (Args{"_echo-commune", "--force", "u", "s", "p"}));
    EXPECT_EQ(build_inner_argv("u", "s", "p", false, true), (Args{"_echo-commune", "--forward-to-self", "u", "s", "p"}));
    EXPECT_EQ(build_inner_argv("uuid-f", "self-f", "psyche-f", true, true),
              (Args{"_echo-commune", "--force", "--forward-to-self", "uuid-f", "self-f", "psyche-f"}));
}

TEST(EchoFireCadence, AFreshSentinelShortensTheNextPollButNeverLengthensIt) {
    struct Case {
        std::chrono::seconds age;
        std::uint64_t period;
        std::optional<std::uint64_t> override_secs;
    };
    // The override is the window's remainder, raised to 60 s, set only when it comes before the
    // period: 900 − 840 = 60, 900 − 600 = 300, 900 − 899 = 1 raised to 60, and 300 against a 120 s
    // period sets none.
    const Case cases[] = {
        {14min, 1200, 60},  // 60 s left
        {10min, 1200, 300},
        {899s, 1200, 60},   // 1 s left, raised to the floor
        {10min, 120, std::nullopt},  // the period comes sooner anyway
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        TempHome h;
        World w;
        // The third argument is the pulse period in seconds.
        auto state = make_state(w, false, c.period);
        write_file(sentinel_path(PSYCHE), "");
        // The wrapper's clock `age` after the sentinel's birth, to the nanosecond.
        const auto after = std::chrono::system_clock::now() + 1s;
        // Taking the birth from sentinel_age itself puts clock_at plus clock_ahead exactly age
        // past the birth, whatever the file system's timestamp resolution.
        w.clock_at = after - sentinel_age(sentinel_path(PSYCHE), after).value();
        w.clock_ahead = c.age;
        state.fire_echo_commune_if_due();
        EXPECT_EQ(state.next_pulse_override, c.override_secs);
        // A fresh sentinel only shortens the next poll: nothing starts and the file stays for a
        // later pass.
        EXPECT_TRUE(w.detached.empty());
        EXPECT_TRUE(fs::exists(sentinel_path(PSYCHE)));
    }
    TempHome h;
    World w;
    auto state = make_state(w);
    // A preset override survives a pass without a sentinel; the step changes it only when a
    // sentinel exists.
    state.next_pulse_override = 77;
    state.fire_echo_commune_if_due();  // no sentinel: nothing changes
    EXPECT_EQ(state.next_pulse_override, 77u);
    EXPECT_TRUE(w.detached.empty());
}

TEST(EchoFireCadence, ADueSentinelFiresOnceDetachedAndGoes) {
    TempHome h;
    World w;
    // The wrapper's clock runs a full window past the sentinel's birth, so the first pass finds it
    // due.
    w.clock_ahead = 15min;
    auto state = make_state(w);
    write_file(sentinel_path(PSYCHE), "");
    state.fire_echo_commune_if_due();
    ASSERT_EQ(w.detached.size(), 1u);
    EXPECT_EQ(w.detached[0].program, state.exe.string());
    // With no request neither flag is passed; the session argument comes from Self's record.
    EXPECT_EQ(w.detached[0].args, (Args{"_echo-commune", SELF_SESSION, SELF, PSYCHE}));
    EXPECT_FALSE(fs::exists(sentinel_path(PSYCHE))) << "a sentinel left in place would fire on every pass";
    // The sentinel is gone, so the second pass starts nothing.
    state.fire_echo_commune_if_due();
    EXPECT_EQ(w.detached.size(), 1u);
    EXPECT_TRUE(contains(log_text(), "[ECHO-FIRE] _echo-commune started pid=4242"));
}

TEST(EchoFireCadence, AFailedStartKeepsTheSentinelAndNoSessionFiresNothing) {
    {
        TempHome h;
        World w;
        w.clock_ahead = 1h;
        // A detach returning no pid is a failed start; w.detached still records each attempt.
        w.detach = [](const common::core::spawn::ChildSpec&) { return std::optional<std::uint32_t>(); };
        auto state = make_state(w);
        write_file(sentinel_path(PSYCHE), "");
        state.fire_echo_commune_if_due();
        state.fire_echo_commune_if_due();
        EXPECT_EQ(w.detached.size(), 2u) << "retried on the next pass";
        // Only a started child removes the sentinel, so a failed start is retried on the next
        // pass.
        EXPECT_TRUE(fs::exists(sentinel_path(PSYCHE)));
        EXPECT_TRUE(contains(log_text(), "[ECHO-FIRE] _echo-commune spawn FAILED: posix_spawn failed"));
    }
    // A session id that is no UUID never becomes an argument.
    for (const std::string session : {"", "--forward-to-self", "../../etc/passwd"}) {
        // An empty id, one that reads as a flag, and a path are all refused before argv is built.
        SCOPED_TRACE(session);
        TempHome h;
        World w;
        w.clock_ahead = 1h;
        // Self's record gets the current pid and the rejected session id.
        make_self(static_cast<std::uint32_t>(::getpid()), session);
        auto state = make_state(w);
        write_file(sentinel_path(PSYCHE), "");
        state.fire_echo_commune_if_due();
        EXPECT_TRUE(w.detached.empty());
        // The cadence still reaches its due decision and logs it before skipping.
        EXPECT_TRUE(contains(log_text(), "[ECHO-FIRE] cadence: ")) << log_text();
        EXPECT_TRUE(contains(log_text(), "skipping echo-commune"));
    }
}

TEST(EchoFireForced, ZorsOwnRequestStartsAForcedEchoCommuneAndNeverReachesTheCli) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    // forward_to_self=true must add --forward-to-self; source reaches only the log line, never the
    // argument list.
    const std::string request =
        std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + PRIOR + " forward_to_self=true source=clear";
    using live::wrapper::classify::compose_fire_echo_commune_envelope;
    w.polls.push_back({0, compose_fire_echo_commune_envelope(SELF, request) + "\n"});
    w.polls.push_back({0, compose_fire_echo_commune_envelope(SELF, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") +
                                                                       PRIOR + " forward_to_self=false source=compact") +
                              "\n"});
    // A prior_session that is no UUID is not fired; the request reaches the Psyche as ordinary
    // input.
    w.polls.push_back({0, compose_fire_echo_commune_envelope(
                              SELF, "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear")});
    // The same words from an agent: a message for the Psyche, nothing fired.
    w.polls.push_back({0, msg("t", request)});
    // A fresh sentinel holds back the cadence, never a request.
    write_file(sentinel_path(PSYCHE), "");
    auto state = make_state(w);
    // run serves the four polls in order; accepted requests are spawned with --force despite the
    // fresh sentinel.
    state.run();

    // Only the two well-formed requests from SELF spawn; the second, with forward_to_self=false,
    // omits that flag.
    ASSERT_EQ(w.detached.size(), 2u);
    EXPECT_EQ(w.detached[0].args, (Args{"_echo-commune", "--force", "--forward-to-self", PRIOR, SELF, PSYCHE}));
    EXPECT_EQ(w.detached[1].args, (Args{"_echo-commune", "--force", PRIOR, SELF, PSYCHE}));
    EXPECT_EQ(w.detached[0].program, state.exe.string());
    // The unparsable one and the agent's reached the Psyche.
    auto resumes = w.resumes();
    // The unparsable request and the agent's copy arrive as the two resumes, in poll order.
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_TRUE(contains(*resumes[0]->input, "prior_session=not-a-uuid"));
    EXPECT_TRUE(contains(*resumes[1]->input, msg("t", request)));
    EXPECT_TRUE(contains(log_text(), std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") + PRIOR +
                                         " forward_to_self=true source=clear"));
    // An identical request not sent by zor is logged and passed on, never fired.
    EXPECT_TRUE(contains(log_text(), "[FIRE-EC] FIRE_ECHO_COMMUNE_NOW not sent by zor"));
}
