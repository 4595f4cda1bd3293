/*
 * Helpers for the session-hook tests. HookHome extends TempHome with the CLI's environment file
 * and a settings file that names the built zor. Its methods write perch records and read them
 * back, or read a spool, through the kivery paths. The free functions queue spool messages and
 * start the built zor with a command and standard input under a 60-second timeout, optionally as
 * "nobody" when the tests run as root.
 */
#include "support/hooks_support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"

namespace fs = std::filesystem;

namespace hooktest {

std::uint32_t agent_pid() {
    // The static lambda runs once per process and caches its result. The probe fixture is found
    // next to the running test executable, and stoul throws when its output is not a number.
    static const std::uint32_t pid = [] {
        auto probe = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_process_probe";
        auto r = testsupport::run_process({probe.string()});
        return static_cast<std::uint32_t>(std::stoul(r.out));
    }();
    return pid;
}

// canonical resolves links and relative parts, and throws when the built binary does not exist.
std::string exe_text() { return fs::canonical(testsupport::zor_binary()).string(); }

HookHome::HookHome() {
    env()
        .set("CLAUDE_ENV_FILE", env_file().string())
        .unset("ZOR_SKIP_RESUME")
        .unset("USERPROFILE");
    // The settings give env ZOR as the executable path and LIVE as that path followed by " live".
    testsupport::write_file(settings_file(),
                            R"({"env":{"ZOR":")" + exe_text() + R"(","LIVE":")" + exe_text() + R"( live"}})");
}

std::string HookHome::env_text() const { return testsupport::read_file(env_file()).value_or(""); }

void HookHome::perch(const std::string& id, common::core::records::PerchState state, const std::string& session_id,
                     std::optional<common::core::records::PidValue> pid, std::optional<std::uint32_t> parent) {
    // The record always starts with this process's pid and the "listen" role; a given pid replaces
    // it afterwards.
    auto info = common::core::records::InfoJson::make(id, "listen", static_cast<std::uint32_t>(::getpid()), session_id, state,
                                              parent, std::nullopt);
    if (pid)
        info.pid = *pid;
    testsupport::write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    // The empty ready marker is written only after the info file.
    testsupport::write_file(common::core::kivery::ready_file(id), "");
}

common::core::records::InfoJson HookHome::record(const std::string& id) const {
    auto text = testsupport::read_file(common::core::kivery::info_file(id));
    // EXPECT instead of ASSERT lets the function still return a value. A missing or unparsable
    // record records a failure and yields a default InfoJson.
    EXPECT_TRUE(text) << id;
    auto info = common::core::records::parse_info_json(text.value_or(""));
    EXPECT_TRUE(info) << id;
    return info.value_or(common::core::records::InfoJson{});
}

std::vector<std::string> HookHome::pending(const std::string& id) const {
    std::vector<std::string> out;
    auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir());
    // A failed peek records a test failure and returns an empty list.
    EXPECT_TRUE(rows) << id;
    if (rows)
        for (auto& r : *rows)
            out.push_back(r.body);
    return out;
}

void queue(const std::string& id, const std::string& from, const std::string& body, bool deferred) {
    auto root = common::core::kivery::kivery_dir();
    auto r = deferred ? common::msg::spool::spool_message_deferred(id, from, body, root)
                      : common::msg::spool::spool_message(id, from, body, root);
    // ASSERT_TRUE in a void helper returns from queue only, not from the calling test.
    ASSERT_TRUE(r);
}

testsupport::RunResult run_hook(const std::string& command, const std::string& input) {
    return run_exe(testsupport::zor_binary(), command, input);
}

std::optional<testsupport::RunResult> run_hook_unprivileged(const std::string& command, const std::string& input,
                                                            const fs::path& tree) {
    // When the test is not root, the hook runs directly as this user and `tree` keeps its owner.
    if (::geteuid() != 0)
        return run_hook(command, input);
    // Given to nobody whole, the root of the tree reachable for it.
    const auto nobody = testsupport::hand_to_nobody(tree);
    // No "nobody" user or a failed chown gives an empty result, which the caller treats as "cannot
    // run unprivileged".
    if (!nobody)
        return std::nullopt;
    testsupport::RunOptions o;
    o.stdin_text = input;
    o.timeout = std::chrono::seconds(60);
    o.as_user = nobody;
    return testsupport::run_process({testsupport::zor_binary(), command}, o);
}

testsupport::RunResult run_exe(const fs::path& exe, const std::string& command, const std::string& input) {
    testsupport::RunOptions o;
    o.stdin_text = input;
    // The 60-second timeout bounds a hook that hangs; run_process then kills it and sets
    // timed_out.
    o.timeout = std::chrono::seconds(60);
    return testsupport::run_process({exe.string(), command}, o);
}

}  // namespace hooktest
