// A session resumed under a new coding-agent process (`claude --resume`)
// takes its perch along at its start, when the process the record names is
// gone; a perch whose recorded process runs stays with it.

#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "support/child.hpp"
#include "support/hooks_support.hpp"
#include "zor/doctor_stale.hpp"
#include "zor/hooks/follow_session.hpp"
#include "zor/hooks/session_start.hpp"

using common::core::records::InfoJson;
using common::core::records::PerchState;
using common::core::records::PidValue;
using hooktest::HookHome;

namespace {

const std::string SESSION = "12345678-1234-1234-1234-123456789012";

std::string resume_input(const std::string& session) {
    return R"({"session_id":")" + session + R"(","hook_event_name":"SessionStart","source":"resume"})";
}

// A process of ours that runs until the object goes.
struct Running {
    pid_t pid = ::fork();
    Running() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Running() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// The pid of a process of ours that has ended and been reaped.
std::uint32_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

// A pid value as the record writes it.
std::string shown(const PidValue& pid) {
    return pid.numeric() ? std::to_string(*pid.numeric()) : "\"" + *pid.marker() + "\"";
}

// Writes `info` with its start `ago` seconds back.
void write_started_ago(InfoJson info, std::int64_t ago) {
    common::core::records::set_started(info, common::core::time::now_epoch_secs() - ago);
    ASSERT_TRUE(common::core::kivery::atomic_write_string(common::core::kivery::info_file(info.zor_id),
                                                          common::core::records::to_json(info)));
}

}  // namespace

TEST(FollowSession, AResumedSessionTakesItsPerchOnlyFromAProcessThatIsGone) {
    Running other;
    struct Case {
        std::string name;
        std::optional<std::uint32_t> recorded;  // the record's coding-agent process
        std::string session;                    // the session the hook starts
        bool follows;
    };
    const Case cases[] = {
        {"recorded process gone", ended_pid(), SESSION, true},
        {"recorded process still runs", static_cast<std::uint32_t>(other.pid), SESSION, false},
        {"another session's perch", ended_pid(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", false},
        {"no recorded process", std::nullopt, SESSION, false},
    };
    for (const auto& c : cases) {
        HookHome home;
        home.perch("ann", PerchState::Live, SESSION, std::nullopt, c.recorded);
        auto before = home.record("ann");
        // A start stamp from the past, so a rewrite shows (the running
        // process keeps its stamp: it started before its record).
        if (c.recorded != static_cast<std::uint32_t>(other.pid)) {
            common::core::records::set_started(before, common::core::time::now_epoch_secs() - 3600);
            ASSERT_TRUE(common::core::kivery::atomic_write_string(common::core::kivery::info_file("ann"),
                                                                  common::core::records::to_json(before)));
        }
        auto r = hooktest::run_hook("plugin-session-start", resume_input(c.session));
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        const auto after = home.record("ann");
        if (!c.follows) {
            EXPECT_EQ(after, before) << c.name;
            continue;
        }
        EXPECT_EQ(after.parent_pid, hooktest::agent_pid()) << c.name;
        EXPECT_NE(after.started_utc, before.started_utc) << c.name;
        EXPECT_EQ(after.session_id, SESSION) << c.name;
        EXPECT_EQ(after.state, PerchState::Live) << c.name;
        EXPECT_EQ(after.pid, before.pid) << c.name;
        // The session now has the perch: the resume block names it.
        EXPECT_NE(r.out.find("<zor-active-perch id=\"ann\""), std::string::npos) << c.name << ": " << r.out;
    }
}

// One session may have set up several perches: each of them follows.
TEST(FollowSession, EveryPerchOfTheResumedSessionFollows) {
    HookHome home;
    const auto gone = ended_pid();
    for (const std::string id : {"ann", "bob"}) {
        home.perch(id, PerchState::Live, SESSION, std::nullopt, gone);
        write_started_ago(home.record(id), 3600);
    }
    auto r = hooktest::run_hook("plugin-session-start", resume_input(SESSION));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string id : {"ann", "bob"}) {
        EXPECT_EQ(home.record(id).parent_pid, hooktest::agent_pid()) << id;
        EXPECT_NE(r.out.find("<zor-active-perch id=\"" + id + "\""), std::string::npos) << id << ": " << r.out;
    }
}

// The follow moves what named the old process: the pid of a record `live
// start` made (the CLI itself), and a pid that is no longer its process (the
// start moves on, and the pid would pass for whatever holds it now). A
// listener that still runs keeps its pid, and a busy marker stays.
TEST(FollowSession, ThePidFollowsWhenItNamedTheOldProcess) {
    Running listener;  // started before every record below
    const std::time_t written = std::time(nullptr);
    testsupport::SleepingChild reused("claude");  // took a pid after the record was written
    const auto gone = ended_pid();
    struct Case {
        std::string name;
        PidValue pid;
        std::int64_t ago;  // the record's start, seconds back
        bool moves;
    };
    const Case cases[] = {
        {"pid is the exited CLI", PidValue::Numeric(gone), 3600, true},
        {"pid is a listener that is gone", PidValue::Numeric(ended_pid()), 3600, true},
        {"pid now held by a process that started after the record", PidValue::Numeric(reused.pid()), 3600, true},
        {"pid is a listener that still runs", PidValue::Numeric(static_cast<std::uint32_t>(listener.pid)),
         common::core::time::now_epoch_secs() - written, false},
        {"busy marker", PidValue::Marker("BUSY"), 3600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookHome home;
        home.perch("ann", PerchState::Live, SESSION, c.pid, gone);
        write_started_ago(home.record("ann"), c.ago);
        ASSERT_EQ(hooktest::run_hook("plugin-session-start", resume_input(SESSION)).exit_code, 0);
        const auto after = home.record("ann");
        EXPECT_EQ(after.parent_pid, hooktest::agent_pid());
        EXPECT_EQ(shown(after.pid), shown(c.moves ? PidValue::Numeric(hooktest::agent_pid()) : c.pid));
        // Judged by what it now names, the resumed session's perch is live.
        EXPECT_EQ(zor::doctor_stale::judge_perch("ann").verdict, zor::doctor_stale::PerchVerdict::Live);
    }
    EXPECT_TRUE(reused.running());
}

// The resumed session's start held in its follow, after its read or before
// its lock, while another session's setup takes the perch: the setup waits
// for the follow's lock, and no step of the start writes the session back
// that the setup replaced (none judges by what it read before its lock), so
// what the setup was told it wrote is the record afterwards.
TEST(FollowSession, ASetupBesideASlowResumedStartKeepsThePerch) {
    using common::core::perch_record::Step;
    for (const Step step : {Step::AfterRead, Step::BeforeLock}) {
        SCOPED_TRACE(step == Step::AfterRead ? "held after its read" : "held before its lock");
        HookHome home;
        const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        home.perch("ann", PerchState::Live, SESSION, std::nullopt, ended_pid());
        write_started_ago(home.record("ann"), 3600);
        int held_at[2];
        ASSERT_EQ(::pipe(held_at), 0);
        // The start runs below a process of its own named as the CLI is, so it
        // has another coding-agent process than the setup run by this test.
        const pid_t cli = ::fork();
        ASSERT_GE(cli, 0);
        if (cli == 0) {
            ::prctl(PR_SET_NAME, "claude");
            const pid_t hook = ::fork();
            if (hook == 0) {
                ::close(held_at[0]);
                bool held = false;
                common::core::perch_record::pause_for_testing([&](Step at) {
                    if (at != step || std::exchange(held, true))
                        return;
                    (void)!::write(held_at[1], "r", 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                });
                int input[2];
                if (::pipe(input) != 0)
                    ::_exit(3);
                const std::string text = resume_input(SESSION);
                (void)!::write(input[1], text.data(), text.size());
                ::close(input[1]);
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(input[0], 0);
                ::dup2(null, 1);
                ::_exit(zor::hooks::session_start::run());
            }
            int status = 0;
            ::waitpid(hook, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        ::close(held_at[1]);
        char c = 0;
        ASSERT_EQ(::read(held_at[0], &c, 1), 1);  // the follow is held
        ::close(held_at[0]);
        auto setup = testsupport::run_zor({"poll", "ann", "--setup", "--session-id", other, "--pulse-interval", "0"});
        int status = 0;
        ::waitpid(cli, &status, 0);
        EXPECT_EQ(setup.exit_code, 0) << setup.err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto after = home.record("ann");
        EXPECT_EQ(after.session_id, other);
        EXPECT_EQ(after.parent_pid, hooktest::agent_pid());
        EXPECT_NE(shown(after.pid), std::to_string(cli));
    }
}
