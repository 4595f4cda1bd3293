/*
 * Fixtures for the lifecycle tests: they write perch records with optional ready markers and read
 * back session-log rows and spool bodies, all through the kivery paths. spawn_sleeper and
 * wait_for_exit work as a pair. The sleeper is this process's child, so the test must pass its pid
 * to wait_for_exit, which reaps it or kills and reaps it after the limit.
 */
#include "support/lifecycle_support.hpp"

#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"

extern char** environ;

namespace lifecycle_test {

namespace fs = std::filesystem;

void make_perch(const std::string& id, std::uint32_t pid, bool ready, std::optional<std::uint32_t> parent,
                std::optional<std::string> cwd) {
    fs::create_directories(common::core::kivery::perch_dir(id));
    // Every perch made here has the session "s" and the state Live; only pid, parent and cwd vary.
    auto info = common::core::records::InfoJson::make(id, "listen", pid, "s", common::core::records::PerchState::Live, parent,
                                              std::move(cwd));
    testsupport::write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    if (ready)
        testsupport::write_file(common::core::kivery::ready_file(id), "");
}

std::vector<common::tracked::session::SessionEntry> session_rows(const std::string& id) {
    auto text = testsupport::read_file(common::core::kivery::agent_worktree_path(id) / "sessions.log");
    // A missing sessions.log gives an empty list rather than a failure.
    return text ? common::tracked::session::parse_session_lines(*text) : std::vector<common::tracked::session::SessionEntry>{};
}

std::vector<std::string> spooled(const std::string& id) {
    std::vector<std::string> out;
    // A failed peek is indistinguishable from an empty spool here; both give an empty list.
    if (auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()))
        for (const auto& r : *rows)
            out.push_back(r.body);
    return out;
}

pid_t spawn_sleeper() {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    // posix_spawnp searches PATH for sleep and passes the current environ, so the child sees any
    // guarded variables. A nonzero return is an error code, mapped to -1.
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    return pid;
}

int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG polls every 20 ms without blocking. The raw status is returned for the caller's
        // WIFEXITED and WTERMSIG checks.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace lifecycle_test
