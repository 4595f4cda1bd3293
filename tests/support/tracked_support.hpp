#pragma once
// Small helpers for tests that look into the tracked store with real git.

#include <filesystem>
#include <string>
#include <vector>

#include "support/guards.hpp"
#include "support/run.hpp"

namespace trackedtest {

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Trimmed standard output of `git -C <dir> args...`.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    return trim(testsupport::run_process(args).out);
}

inline std::filesystem::path tracked_root(const testsupport::TempHome& h) { return h.home() / "psyches" / "tracked"; }
inline std::filesystem::path seed(const testsupport::TempHome& h) { return tracked_root(h) / "seed"; }
inline std::filesystem::path agent_dir(const testsupport::TempHome& h, const std::string& id) {
    return tracked_root(h) / "agents" / id;
}

inline int count_lines(const std::string& s) {
    if (s.empty())
        return 0;
    int n = 1;
    for (char c : s)
        n += c == '\n';
    return n;
}

}  // namespace trackedtest
