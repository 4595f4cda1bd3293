// `zor poll ID --setup` on a perch that already has a record: the record then
// names the session that ran the setup, keeps what it holds of the perch, and
// one WARNING line tells when another session that still runs loses it.

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/process.hpp"
#include "common/core/records.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

using common::core::records::InfoJson;
using common::core::records::PerchState;

namespace {

// The coding-agent process a zor started by this test finds above itself:
// the walk the setup makes, begun one step below the test process.
std::optional<std::uint32_t> parent_of_our_child() {
    constexpr std::uint32_t child = 0xFFFFFFF0u;  // no real pid: it stands for the zor child
    const std::uint32_t self = platform::process::current_pid();
    return common::core::process::find_agent_ancestor(child, [&](std::uint32_t pid) {
        if (pid == child)
            return std::optional(platform::process::ProcessEntry{self, "zor"});
        return platform::process::read_entry(pid);
    });
}

InfoJson earlier_record(std::string session, std::optional<std::uint32_t> parent, std::time_t written) {
    auto r = InfoJson::make("bob", "listen", 1, std::move(session), PerchState::Live, parent, "/repo/bob");
    r.project_history.push_back({"bobs-project", "main", "2026-05-21T08:00:00Z", "2026-05-21T09:00:00Z"});
    common::core::records::set_started(r, written);
    return r;
}

}  // namespace

TEST(PollSetup, SecondSetupNamesTheNewSessionAndWarnsOnlyWhenALiveOtherSessionLosesIt) {
    testsupport::TempHome home;
    testsupport::SleepingChild other_cli;  // started before every record below
    testsupport::SleepingChild gone_cli;
    gone_cli.end();
    const auto ours = parent_of_our_child();
    ASSERT_TRUE(ours);
    const std::time_t now = std::time(nullptr);
    enum Earlier { Gone, LivesElsewhere, PidReusedSince, OurOwnProcess };
    struct Case {
        const char* what;
        Earlier earlier;
        std::optional<std::string> session_arg;
        std::string earlier_session = "old-sess";
        bool warns = false;
    };
    const Case cases[] = {
        {"earlier CLI gone", Gone, "new-sess"},
        {"earlier CLI lives as another session", LivesElsewhere, "new-sess", "old\x1b]0;x\x07sess", true},
        {"earlier CLI lives, no --session-id given", LivesElsewhere, std::nullopt, "old-sess", true},
        {"earlier CLI lives but the record is older than it (pid reused)", PidReusedSince, "new-sess"},
        {"the earlier CLI is the same session", LivesElsewhere, "old-sess"},
        {"the same CLI process, a new session of it", OurOwnProcess, "new-sess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t earlier_pid = c.earlier == Gone             ? gone_cli.pid()
                                          : c.earlier == OurOwnProcess ? *ours
                                                                       : other_cli.pid();
        const std::time_t written = c.earlier == PidReusedSince ? now - 3600 : now;
        testsupport::write_file(common::core::kivery::info_file("bob"),
                                common::core::records::to_json(earlier_record(c.earlier_session, earlier_pid, written)));

        std::vector<std::string> args{"poll", "bob", "--setup", "--pulse-interval", "0"};
        if (c.session_arg)
            args.insert(args.end(), {"--session-id", *c.session_arg});
        auto r = testsupport::run_zor(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;

        if (c.warns) {
            const std::string shown = c.earlier_session == "old-sess" ? "old-sess" : "old\\x1b]0;x\\x07sess";
            EXPECT_EQ(r.err, "WARNING: perch bob was set up by session \"" + shown + "\" (pid " +
                                 std::to_string(other_cli.pid()) +
                                 "), which still runs; its messages now go to this session\n");
        } else {
            EXPECT_EQ(r.err, "");
        }

        auto after = common::core::records::read_info_json(common::core::kivery::info_file("bob"));
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(after->session_id, c.session_arg.value_or(c.earlier_session));
        EXPECT_EQ(after->parent_pid, ours);
        const auto before = earlier_record(c.earlier_session, earlier_pid, written);
        EXPECT_EQ(after->state, PerchState::Live);
        EXPECT_EQ(after->mode, "listen");
        EXPECT_EQ(after->cwd, before.cwd);
        EXPECT_EQ(after->project_history, before.project_history);
    }
    EXPECT_TRUE(other_cli.running());
}
