#pragma once
// Temporary git repositories for tests. Use inside a TempHome: git then reads
// only the TempHome's global config (identity, default branch "main", no
// signing), never the user's.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A stand-in executable built from tests/fixtures/<name>.cpp.
std::filesystem::path fixture_path(const std::string& name);

// Makes <dir>/git a link to the slow fake git (tests/fixtures/slow_git.cpp)
// and returns <dir>; put it first on PATH. FAKE_GIT_MODE picks its behaviour.
std::filesystem::path install_fake_git(const std::filesystem::path& dir);

// The first git on PATH, the empty text when there is none.
std::string real_git();

class EnvGuard;
// Puts the fake git first on PATH (in `dir`) in its relay mode: every git
// run reaches the real git, except a command that FAKE_GIT_FAIL_AT or
// FAKE_GIT_HANG_AT names (set them with `env`; unset, git works again).
void relay_git_through_fake(EnvGuard& env, const std::filesystem::path& dir);

// Runs git with `args` in `dir`; throws with git's error output on failure.
// Returns standard output without its trailing line feeds.
std::string git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args);

class GitRepo {
public:
    // Creates `dir` (with parents) and initialises a repository on `branch`.
    explicit GitRepo(std::filesystem::path dir, const std::string& branch = "main");

    const std::filesystem::path& path() const { return dir_; }
    std::string git(const std::vector<std::string>& args) const { return git_checked(dir_, args); }

    // Writes `file` (when given) and commits everything; returns the new head id.
    std::string commit(const std::string& subject, const std::string& file = {},
                       const std::string& content = {});
    std::string head() const;

private:
    std::filesystem::path dir_;
};

}  // namespace testsupport
