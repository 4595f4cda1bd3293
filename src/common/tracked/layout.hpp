#pragma once
// What the tracked store's own files say, read without starting git: whether
// a folder is an attached worktree of its branch, which administrative
// entries a prune would remove, and where a symbolic link would carry git's
// writes out of the store. The store reads them on every call (so the common
// case starts no git) and the doctor reads them where git cannot answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::tracked::layout {

/// Why the folder at `path` is not an attached worktree of `branch` (a short
/// reason such as "it holds no .git"); nothing when it is one: its `.git` file
/// names a git directory whose HEAD is the branch, whose checkout git
/// finished, and that holds no symbolic link (but a "<file>.lock", which git
/// only ever creates anew).
std::optional<std::string> worktree_fault(const std::filesystem::path& path, std::string_view branch);

/// Names under <seed>/worktrees that `git worktree prune` would remove: no
/// readable gitdir file, or its worktree folder is gone. A locked entry (as
/// git locks one while it checks it out) is not among them.
std::vector<std::string> stale_worktree_entries(const std::filesystem::path& seed);

/// The entries under <seed>/worktrees of the worktree at `worktree` that a
/// `worktree add` left locked when it was killed before its checkout ended.
std::vector<std::filesystem::path> unfinished_entries_of(const std::filesystem::path& seed,
                                                         const std::filesystem::path& worktree);

/// The first symbolic link at the seed, on the way to it below the home root,
/// or inside it where git writes: everything but what lies below the folders
/// of `objects` (git only adds files there) and of `worktrees` (each one is
/// looked into with its worktree, by worktree_fault), and "<file>.lock" links.
/// Nothing when there is none.
std::optional<std::filesystem::path> first_link_in_seed(const std::filesystem::path& seed);

}  // namespace common::tracked::layout
