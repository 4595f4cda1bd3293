// `zor hook-idle` and the poll's hand-off behaviour, run as processes.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunOptions;
using testsupport::run_zor;

namespace {

// Options that feed `text` as standard input and bound the run at 30 s, so a hook that keeps
// waiting is cut off.
RunOptions fed(const std::string& text) {
    RunOptions o;
    o.stdin_text = text;
    o.timeout = 30s;
    return o;
}

// A newer build "installed" as the coding-agent CLI's plugin: a zor that
// answers as 9.9.9 and records how it was started.
fs::path install_newer_build(testsupport::TempHome& home) {
    auto install = home.root() / "plugin";
    auto exe = install / "zor";  // versions keep the executable at their root
    auto log = home.root() / "successor.log";
    fs::create_directories(install);
    // Hard-links the fixture_newer_zor executable found beside this test binary, through
    // /proc/self/exe, as the plugin's zor.
    fs::create_hard_link(fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor", exe);
    home.env().set("NEWER_ZOR_VERSION", "9.9.9").set("NEWER_ZOR_LOG", log.string());
    // The plugin list names the install path and version 9.9.9, the entry that points at the
    // hard-linked executable.
    testsupport::write_file(home.user() / ".claude" / "plugins" / "installed_plugins.json",
                            "{\"version\":2,\"plugins\":{\"zoz@morvat\":[{\"installPath\":\"" + install.string() +
                                "\",\"version\":\"9.9.9\"}]}}");
    return log;
}

}  // namespace

// Input that does not name the record's session leaves no sentinel, and whatever it reads the hook
// stays silent and exits 0.
TEST(HookIdle, MarksTheReadyPsycheOfTheSession) {
    testsupport::TempHome home;
    home.env().unset("ZOR_ECHO_COMMUNE");
    auto info = common::core::records::InfoJson::make("sam", "listen", std::uint32_t(::getpid()), "sess-1",
                                              common::core::records::PerchState::Live, std::nullopt, std::nullopt);
    testsupport::write_file(common::core::kivery::info_file("sam"), common::core::records::to_json(info));
    // Both the perch and its psyche are ready, so only the session in the input decides the
    // outcome.
    testsupport::write_file(common::core::kivery::ready_file("sam"), "");
    testsupport::write_file(common::core::kivery::ready_file("sam-psyche"), "");
    auto sentinel = common::core::kivery::perch_dir("sam-psyche") / ".more-done";

    for (const char* input : {"", "not json", "{\"session_id\":\"other\"}"}) {
        auto r = run_zor({"hook-idle"}, fed(input));
        EXPECT_EQ(r.exit_code, 0) << input;
        EXPECT_EQ(r.out + r.err, "") << input;
        EXPECT_FALSE(fs::exists(sentinel)) << input;
    }
    // The input carrying sess-1, the record's session, creates the sentinel, and it is empty.
    auto r = run_zor({"hook-idle"},
                     fed("{\"session_id\":\"sess-1\",\"hook_event_name\":\"Notification\",\"message\":\"idle\"}"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(fs::exists(sentinel));
    EXPECT_EQ(fs::file_size(sentinel), 0u);
}

// Under ZOR_UNDER_WRAPPER, with a newer build installed, the poll exits 2 and names the deferred
// perch on standard error.
TEST(PollHandoff, UnderTheWrapperDefersAndLeavesThePerchAlone) {
    testsupport::TempHome home;
    install_newer_build(home);
    home.env().set("ZOR_UNDER_WRAPPER", "1");
    auto r = run_zor({"poll", "t-psyche", "listen", "--psyche", "--pulse-interval", "60", "--once"}, fed(""));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HANDOFF_DEFER: t-psyche\n");
    // A deferral writes no state: no perch directory and no registry.
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("t-psyche")));
    EXPECT_FALSE(fs::exists(common::core::kivery::kivery_dir() / ".registry"));
}

TEST(PollHandoff, StreamPollHandsOverToTheNewerBuild) {
    testsupport::TempHome home;
    auto log = install_newer_build(home);
    // Both hand-off variables are cleared, so nothing marks this run as wrapped or as a hand-off
    // child.
    home.env().unset("ZOR_UNDER_WRAPPER").unset("ZOR_HANDOFF_CHILD");
    // The successor gets the whole command line: a pulse or time-out dropped
    // would leave a poll that never ends.
    auto r = run_zor({"poll", "u", "--live", "--timeout", "100", "--pulse-interval", "5", "--setup"}, fed(""));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The successor logged the full argument list, every flag and value in its original order.
    EXPECT_EQ(testsupport::read_file(log), "1 poll u --live --timeout 100 --pulse-interval 5 --setup\n");

    // A hand-off child never hands off again: it polls on (here: until its pulse).
    fs::remove(log);
    // ZOR_HANDOFF_CHILD marks this run as a hand-off child; with a pulse interval of 0 its output
    // starts with PULSE_TRIGGER.
    home.env().set("ZOR_HANDOFF_CHILD", "1");
    auto child = run_zor({"poll", "u", "--pulse-interval", "0"}, fed(""));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_TRUE(child.out.starts_with("PULSE_TRIGGER (")) << child.out;
    // The log was removed before this run, so its absence shows the successor never started.
    EXPECT_FALSE(fs::exists(log));
}
