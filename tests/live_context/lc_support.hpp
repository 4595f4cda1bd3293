#pragma once
// Small helpers shared by the live-context tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace lctest {

namespace fs = std::filesystem;

// Runs git in `dir`; the trimmed standard output.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << "git failed: " << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' '))
        r.out.pop_back();
    return r.out;
}

// Makes `dir` a repository with one commit per subject.
inline void make_repo(const fs::path& dir, std::vector<std::string> subjects = {"first"}) {
    git(dir, {"init", "-q", "-b", "main"});
    for (const auto& s : subjects)
        git(dir, {"commit", "-q", "--allow-empty", "-m", s});
}

inline fs::path agent_dir(const std::string& id) { return common::kivery::agent_worktree_path(id); }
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
