// `zor poll ID --setup` on a perch that already has a record: the record then
// names the session that ran the setup, keeps what it holds of the perch, and
// one WARNING line tells when another session that still runs loses it. A
// setup refused the perch's lock leaves the poll that listens there alone.

#include <csignal>
#include <ctime>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/process.hpp"
#include "common/core/records.hpp"
#include "common/msg/registry.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"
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

// A stream-mode poll this test started, its standard output into a file;
// killed and reaped on scope exit.
struct ListeningPoll {
    pid_t pid = -1;
    std::filesystem::path out;
    ListeningPoll(const std::vector<std::string>& args, std::filesystem::path out_file) : out(std::move(out_file)) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = testsupport::spawn_zor(args, fd);
        ::close(fd);
    }
    // Stops it as a signal does and returns what it printed.
    std::string stop() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return testsupport::read_file(out).value_or("");
    }
    ~ListeningPoll() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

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

// While one poll listens on a perch, a second setup that can't have the
// perch's lock (another process holds it past the 5 s wait) ends with one
// error line and has registered nothing: the first poll's row and record stay
// as they were, and a message still reaches it live. Its --timeout is long,
// so it does not register again within the test: what it shows is what the
// refused setup left.
TEST(PollSetup, ARefusedSetupLeavesTheListeningPollsRowAndRecordAndWaitsOnce) {
    testsupport::TempHome home;
    const auto kivery = common::core::kivery::kivery_dir();
    ListeningPoll a({"poll", "alice", "--setup", "--session-id", "A", "--timeout", "600000"}, home.root() / "a.out");
    ASSERT_TRUE(testsupport::wait_until_registered("alice", a.pid));
    ASSERT_TRUE(testsupport::eventually([] { return std::filesystem::exists(common::core::kivery::ready_file("alice")); }));
    const auto record = testsupport::read_file(common::core::kivery::info_file("alice"));
    const auto row = common::msg::registry::lookup_row("alice", kivery);
    ASSERT_TRUE(record && row);

    testsupport::RunResult b;
    {
        auto held = common::core::perch_record::lock_perch(common::core::kivery::perch_dir("alice"));
        ASSERT_TRUE(held);
        testsupport::RunOptions bounded;
        bounded.timeout = std::chrono::seconds(30);  // the setup's one 5 s wait, with room for a loaded machine
        b = testsupport::run_zor({"poll", "alice", "--setup", "--session-id", "B"}, bounded);
    }
    EXPECT_EQ(b.exit_code, 1);
    EXPECT_EQ(b.err, "error: perch alice not set up: cannot lock " + (kivery / "alice.lock").string() +
                         ": another process holds it\n");
    EXPECT_EQ(testsupport::read_file(common::core::kivery::info_file("alice")), record);
    const auto after = common::msg::registry::lookup_row("alice", kivery);
    ASSERT_TRUE(after) << "the refused setup took the listening poll's row";
    EXPECT_EQ(after->entry.address, row->entry.address);
    EXPECT_EQ(after->entry.pid, row->entry.pid);
    EXPECT_EQ(after->started, row->started);

    EXPECT_EQ(testsupport::run_zor({"send", "alice", "kim"}, testsupport::fed("still here")).err,
              "DELIVERED: alice (live)\n");
    EXPECT_EQ(a.stop(), "<EVENT type=\"msg\" from=\"kim\">still here</EVENT>\n");
}
