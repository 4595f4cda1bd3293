// A session resumed under a new coding-agent process (`claude --resume`)
// takes its perch along at its start, when the process the record names is
// gone; a perch whose recorded process runs stays with it.

#include <csignal>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "support/hooks_support.hpp"

using common::core::records::PerchState;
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
