/*
 * Table-driven checks of the repository-identity helpers: turning a path into forward slashes,
 * encoding a project path as one flat folder name, finding the config directory, taking a
 * repository name from a remote URL or a path, and deriving the current repository's names. The
 * later tests build real folders and git repositories under a TempHome and change directory with
 * CwdGuard. Their results therefore depend on environment variables and the working directory,
 * both scoped to each test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/tracked/repo.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::repo;

// The leading extended-length prefix is removed and every backslash becomes '/'. A byte that is
// not valid UTF-8 becomes U+FFFD, so "bad\xff" "byte" comes out as "bad" + U+FFFD + "byte".
TEST(RepoIdentity, ToForwardSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\\\?\\C:\\Users\\user\\.claude\\a-commune.md", "C:/Users/user/.claude/a-commune.md"},
        {"C:\\Users\\user\\.claude\\a.md", "C:/Users/user/.claude/a.md"},
        {"/home/user/.claude/a.md", "/home/user/.claude/a.md"},
        {"//?/only/once//?/", "only/once//?/"},
        {"bad\xff" "byte", "bad\uFFFDbyte"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_forward_slash(in), out) << in;
}

// Each character that is not an ASCII letter or digit becomes '-'. So "C:\" gives "C--", the '_'
// in "my_tool" gives "my-tool", and ".claude" after a separator gives "--claude".
TEST(RepoIdentity, EncodeProjectPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\user\\Documents\\projects\\my_tool", "C--Users-user-Documents-projects-my-tool"},
        {"C:\\Users\\user\\.claude\\psyches\\tracked", "C--Users-user--claude-psyches-tracked"},
        {"/home/u/my proj.v2", "-home-u-my-proj-v2"},
        {"/h/caf\u00e9\U0001F600", "-h-caf--"},  // one '-' per character, whatever its length
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_project_path(in), out) << in;
}

// The config-dir variable wins when it is set and not empty. An empty value counts as unset, so
// both the empty and the unset case fall back to HOME's .claude/projects.
TEST(RepoIdentity, ClaudeProjectsRootFollowsConfigDirThenHome) {
    testsupport::TempHome home;
    home.env().set("CLAUDE_CONFIG_DIR", "/tmp/cfg");
    EXPECT_EQ(claude_projects_root(), fs::path("/tmp/cfg") / "projects");
    EXPECT_EQ(find_claude_config_dir(), fs::path("/tmp/cfg"));
    home.env().set("CLAUDE_CONFIG_DIR", "").set("HOME", "/fake-home");
    EXPECT_EQ(claude_projects_root(), fs::path("/fake-home/.claude/projects"));
    home.env().unset("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(claude_projects_root(), fs::path("/fake-home/.claude/projects"));
}

// One trailing ".git" is taken off, so "repo.git.git" keeps "repo.git". An empty URL, a URL ending
// in '/', or a name that is only ".git" gives nullopt.
TEST(RepoIdentity, ParseRemoteBasename) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"git@github.invalid:org/repo.git", "repo"},
        {"git@host.invalid:repo.git", "repo"},
        {"https://host.invalid/org/repo.git", "repo"},
        {"https://host.invalid/org/repo", "repo"},
        {"/srv/git/repo.git.git", "repo.git"},
        {"", std::nullopt},
        {"https://host.invalid/org/", std::nullopt},
        {".git", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_remote_basename(in), out) << in;
}

// Trailing '/' and '.' are skipped. The root, ".", a path ending in "..", and a name that is not
// valid UTF-8 give nullopt.
TEST(RepoIdentity, LastComponent) {
    EXPECT_EQ(last_component("/a/b"), "b");
    EXPECT_EQ(last_component("/a/b/"), "b");
    EXPECT_EQ(last_component("/a/b/."), "b");
    EXPECT_EQ(last_component("/"), std::nullopt);
    EXPECT_EQ(last_component("."), std::nullopt);
    EXPECT_EQ(last_component("/a/.."), std::nullopt);
    EXPECT_EQ(last_component("/a/b\xff"), std::nullopt);
}

// The walk stops at the first .git entry of either kind. inner's .git is a file, so a start in
// inner/deep names "inner", not "outer". With no entry above the start, the result is nullopt.
TEST(RepoIdentity, GitRootBasenameWalksUpToAnyDotGitEntry) {
    testsupport::TempHome home;
    fs::create_directories(home.work() / "outer/.git");
    fs::create_directories(home.work() / "outer/inner/deep");
    testsupport::write_file(home.work() / "outer/inner/.git", "gitdir: elsewhere\n");  // a worktree's file
    EXPECT_EQ(git_root_basename(home.work() / "outer/inner/deep"), "inner");
    EXPECT_EQ(git_root_basename(home.work() / "outer"), "outer");
    EXPECT_EQ(git_root_basename(home.work()), std::nullopt);
}

// Outside a repository, the working directory's own name is used. Inside one, the top level's name
// comes first, then the origin's basename when it differs from it.
TEST(RepoIdentity, DeriveCurrentRepoNames) {
    testsupport::TempHome home;
    fs::create_directories(home.work() / "loose dir");
    {
        testsupport::CwdGuard cwd(home.work() / "loose dir");
        EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"loose dir"});
    }
    testsupport::GitRepo repo(home.work() / "checkout");
    fs::create_directories(repo.path() / "src");
    testsupport::CwdGuard cwd(repo.path() / "src");
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"checkout"});  // no origin
    repo.git({"remote", "add", "origin", "git@host.invalid:org/checkout.git"});
    // The origin's basename equals the folder's name, so it is listed only once.
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"checkout"});  // same name once
    repo.git({"remote", "set-url", "origin", "https://host.invalid/org/upstream-name.git"});
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"checkout", "upstream-name"}));
    EXPECT_EQ(git_remote_basename(repo.path()), "upstream-name");
    // A folder with no repository has no remote, so nullopt.
    EXPECT_EQ(git_remote_basename(home.work() / "loose dir"), std::nullopt);
}
