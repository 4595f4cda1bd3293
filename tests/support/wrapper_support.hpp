#pragma once
// Small helpers of the wrapper tests: waiting with a deadline, finding our
// processes by an argument, and reading what reached a perch or sessions.log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session.hpp"
#include "platform/process.hpp"
#include "support/guards.hpp"

namespace wrapper_test {

// True once `done` holds; false when `limit` passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Live processes whose argv[1] is `first` (any when empty) and that carry
// `needle` as a later argument.
inline std::vector<std::uint32_t> processes_with_arg(const std::string& first, const std::string& needle) {
    std::vector<std::uint32_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<std::uint32_t>(std::stoul(name));
        auto argv = platform::process::read_cmdline(pid);
        if (!argv || argv->size() < 3 || (!first.empty() && (*argv)[1] != first))
            continue;
        for (std::size_t i = 2; i < argv->size(); ++i)
            if ((*argv)[i] == needle)
                out.push_back(pid);
    }
    return out;
}

// Bodies still queued for `id`, oldest first.
inline std::vector<std::string> spooled(const std::string& id) {
    std::vector<std::string> out;
    if (auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()))
        for (const auto& r : *rows)
            out.push_back(r.body);
    return out;
}

inline std::vector<common::tracked::session::SessionEntry> session_rows(const std::string& id) {
    return common::tracked::session::parse_session_lines(
        testsupport::read_file(common::core::kivery::agent_worktree_path(id) / "sessions.log").value_or(""));
}

}  // namespace wrapper_test
