#pragma once
// A private home tree for the session-hook tests, with the perches, spools and
// environment file they look at, and runs of the built zor as the CLI would
// run its hooks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/core/records.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace hooktest {

// The process id that zor, started by this test, takes for its coding-agent
// session (a `claude` ancestor above the test, else the test itself).
std::uint32_t agent_pid();

// The built executable as the hooks name it (its canonical path).
std::string exe_text();

// With the CLI's environment file set and user settings that already mirror
// the built executable, so the settings sync stays quiet.
struct HookHome : testsupport::TempHome {
    HookHome();

    std::filesystem::path settings_file() const { return user() / ".claude" / "settings.json"; }

    std::filesystem::path env_file() const { return root() / "claude-env"; }
    std::string env_text() const;

    // A Self perch with a ready marker; pid defaults to this (live) process and
    // parent_pid to this session's coding-agent process.
    void perch(const std::string& id, common::core::records::PerchState state, const std::string& session_id = "",
               std::optional<common::core::records::PidValue> pid = std::nullopt,
               std::optional<std::uint32_t> parent = agent_pid());
    common::core::records::InfoJson record(const std::string& id) const;

    // Bodies pending in an agent's spool, oldest first.
    std::vector<std::string> pending(const std::string& id) const;
};

// Queues a message in an agent's spool (deferred: as a deferred row).
void queue(const std::string& id, const std::string& from, const std::string& body, bool deferred = false);

testsupport::RunResult run_hook(const std::string& command, const std::string& input);
// The built zor's hook as a user that is not root, for what root's rights
// would hide (a read-only file or directory): as this user when it is not
// root, else as 'nobody' (setpriv), to whom `tree` is then given. Nothing when
// there is no such user.
std::optional<testsupport::RunResult> run_hook_unprivileged(const std::string& command, const std::string& input,
                                                            const std::filesystem::path& tree);
testsupport::RunResult run_exe(const std::filesystem::path& exe, const std::string& command,
                               const std::string& input);

}  // namespace hooktest
