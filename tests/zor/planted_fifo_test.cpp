// A FIFO planted where the system keeps a file (a perch record, an alarm
// list, a status file, the CLI's settings, the environment file) is no file
// of ours: every command that reads there ends at once, as it does for a file
// it can't read, instead of waiting for a writer that never comes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/hooks_support.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* SESSION = "11111111-2222-3333-4444-555555555555";
constexpr const char* SELF = "alice";

struct Planted {
    const char* what;
    std::function<fs::path(const hooktest::HookHome&)> path;
};

// Names the case in the test log instead of its bytes.
void PrintTo(const Planted& p, std::ostream* os) {
    *os << p.what;
}

struct Command {
    std::vector<std::string> args;
    std::string input;
};

const std::vector<Command>& commands() {
    const std::string hook = std::string(R"({"session_id":")") + SESSION + R"(","cwd":".")";
    static const std::vector<Command> list = {
        {{"hook-prompt"}, hook + R"(,"hook_event_name":"UserPromptSubmit","prompt":"hi"})"},
        {{"hook-check"}, hook + R"(,"hook_event_name":"PreToolUse","tool_name":"Bash"})"},
        {{"hook-idle"}, hook + R"(,"hook_event_name":"Notification"})"},
        {{"session-resume"}, hook + R"(,"hook_event_name":"SessionStart","source":"startup"})"},
        {{"cleanup-session", SESSION}, ""},
        {{"poll", SELF, "--setup", "--pulse-interval", "1"}, ""},
        {{"new-alarm", SELF, "+30m", "stand", "up"}, ""},
        {{"live", "start", SELF, "--period", "600"}, ""},
        {{"plugin-session-start"}, hook + R"(,"hook_event_name":"SessionStart","source":"startup"})"},
    };
    return list;
}

class PlantedFifo : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedFifo, EveryCommandThatReadsThereEndsAtOnce) {
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.args[0]);
        hooktest::HookHome home;
        testsupport::FakeClaude fake(home.root());
        wrapper_test::StopOnExit stop{SELF};
        // The record names a child of ours: cleanup-session may end it.
        testsupport::SleepingChild recorded;
        home.perch(SELF, common::core::records::PerchState::Live, SESSION,
                   common::core::records::PidValue::Numeric(recorded.pid()));
        testsupport::write_file(home.env_file(), "export ZOR=\"" + hooktest::exe_text() + "\"\n");

        const fs::path fifo = GetParam().path(home);
        fs::create_directories(fifo.parent_path());
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

        // A hang is a failure here, not a stuck test.
        testsupport::RunOptions o;
        o.stdin_text = command.input;
        o.timeout = 30s;
        o.own_process_group = true;
        auto r = testsupport::run_zor(command.args, o);
        EXPECT_FALSE(r.timed_out) << "waited on the FIFO at " << fifo;
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << ": " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedFifo,
    ::testing::Values(
        Planted{"perch_record", [](const auto&) { return common::core::kivery::info_file(SELF); }},
        Planted{"alarms", [](const auto&) { return common::core::kivery::pulse_dir() / "alice.json"; }},
        Planted{"status", [](const auto&) { return common::core::kivery::status_dir() / "alice.json"; }},
        Planted{"cli_settings", [](const hooktest::HookHome& h) { return h.settings_file(); }},
        Planted{"env_file", [](const hooktest::HookHome& h) { return h.env_file(); }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
