#pragma once
// Small helpers shared by the live-context tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/kivery.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace lctest {

namespace fs = std::filesystem;

// Runs git in `dir` (failing the test when git fails); its standard output.
inline std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    return testsupport::git_checked(dir, args);
}

// Makes `dir` a repository with one commit per subject.
inline void make_repo(const fs::path& dir, std::vector<std::string> subjects = {"first"}) {
    git(dir, {"init", "-q", "-b", "main"});
    for (const auto& s : subjects)
        git(dir, {"commit", "-q", "--allow-empty", "-m", s});
}

inline fs::path agent_dir(const std::string& id) { return common::core::kivery::agent_worktree_path(id); }
inline fs::path context_file(const std::string& id) { return agent_dir(id) / "live_context.md"; }

// Writes a stored context by hand (no worktree, no commit).
inline void put_context(const std::string& id, const std::string& text) {
    fs::create_directories(agent_dir(id));
    testsupport::write_file(context_file(id), text);
}

inline size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

}  // namespace lctest
