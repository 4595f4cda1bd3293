/*
 * Helpers for the hook tests. HookHome sets CLAUDE_ENV_FILE and writes a settings file whose env
 * maps ZOR and LIVE to the resolved zor binary. perch writes an info record and an empty ready
 * file for an id. record and pending read the record and the spooled bodies back, and report
 * problems through gtest expectations instead of stopping the test. run_hook and run_exe start a
 * binary with one command argument and the given stdin text. agent_pid caches the number a probe
 * fixture prints.
 */
#include "commands_hooks/hooks_support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/kivery.hpp"
#include "common/spool.hpp"

namespace fs = std::filesystem;

namespace hooktest {

std::uint32_t agent_pid() {
    // The probe runs once per test process: its output is parsed as a decimal number and kept in
    // the function-local static, so every later call returns the same value. std::stoul throws if
    // the output holds no number.
    static const std::uint32_t pid = [] {
        auto probe = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_process_probe";
        auto r = testsupport::run_process({probe.string()});
        return static_cast<std::uint32_t>(std::stoul(r.out));
    }();
    return pid;
}

// canonical gives one absolute, link-free path for the settings file and for comparisons, and
// throws if the binary is missing.
std::string exe_text() { return fs::canonical(testsupport::zor_binary()).string(); }

HookHome::HookHome() {
    // ZOR_SKIP_RESUME and USERPROFILE are cleared so values inherited from the caller's
    // environment never reach hooks run under this home.
    env()
        .set("CLAUDE_ENV_FILE", env_file().string())
        .unset("ZOR_SKIP_RESUME")
        .unset("USERPROFILE");
    // LIVE is the same path followed by a space and "live", e.g. "/abs/zor live".
    testsupport::write_file(settings_file(),
                            R"({"env":{"ZOR":")" + exe_text() + R"(","LIVE":")" + exe_text() + R"( live"}})");
}

// A missing env file reads as "", so a test can compare against the empty string when nothing was
// written.
std::string HookHome::env_text() const { return testsupport::read_file(env_file()).value_or(""); }

void HookHome::perch(const std::string& id, common::types::PerchState state, const std::string& session_id,
                     std::optional<common::types::PidValue> pid, std::optional<std::uint32_t> parent) {
    auto info = common::types::InfoJson::make(id, "listen", static_cast<std::uint32_t>(::getpid()), session_id, state,
                                              parent, std::nullopt);
    // The record keeps the test's own pid unless a pid is passed.
    if (pid)
        info.pid = *pid;
    testsupport::write_file(common::kivery::info_file(id), common::types::to_json(info));
    // The ready file is written after the info file, so once it exists the record is already on
    // disk.
    testsupport::write_file(common::kivery::ready_file(id), "");
}

common::types::InfoJson HookHome::record(const std::string& id) const {
    auto text = testsupport::read_file(common::kivery::info_file(id));
    // EXPECT instead of ASSERT: a missing or unparsable record fails the test but still returns a
    // default InfoJson.
    EXPECT_TRUE(text) << id;
    auto info = common::types::parse_info_json(text.value_or(""));
    EXPECT_TRUE(info) << id;
    return info.value_or(common::types::InfoJson{});
}

std::vector<std::string> HookHome::pending(const std::string& id) const {
    std::vector<std::string> out;
    // peek_all leaves the rows queued; tests call pending repeatedly and see the same bodies each
    // time.
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows) << id;
    if (rows)
        for (auto& r : *rows)
            out.push_back(r.body);
    return out;
}

testsupport::RunResult run_hook(const std::string& command, const std::string& input) {
    return run_exe(testsupport::zor_binary(), command, input);
}

testsupport::RunResult run_exe(const fs::path& exe, const std::string& command, const std::string& input) {
    testsupport::RunOptions o;
    o.stdin_text = input;
    o.timeout = std::chrono::seconds(60);
    return testsupport::run_process({exe.string(), command}, o);
}

}  // namespace hooktest
