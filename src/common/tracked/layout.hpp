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

// A repair sets the folder <name> aside as <name>.repair-<token> (never a
// valid name): while one is there, the repair of <name> is unfinished.
inline constexpr std::string_view REPAIR_INFIX = ".repair-";

// The paths of a folder that git refused to add are kept, when it is
// repaired, in <name>.kept-<token> beside it (never a valid name either).
inline constexpr std::string_view KEPT_INFIX = ".kept-";

// The object id of git's empty tree, the tree of the seed's first commit.
inline constexpr std::string_view EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// What is at a path, the path not followed.
enum class Entry { Missing, Dir, Other };
Entry entry_at(const std::filesystem::path& path);

/// Why the folder at `path` is not an attached worktree of `branch` (a short
/// reason such as "it holds no .git"); nothing when it is one: its `.git` file
/// names a git directory below this home's <seed>/worktrees whose gitdir file
/// names this folder back, whose HEAD is the branch, whose checkout git
/// finished, and that holds no symbolic link (but a "<file>.lock", which git
/// only ever creates anew).
std::optional<std::string> worktree_fault(const std::filesystem::path& path, std::string_view branch);

/// Names under <seed>/worktrees that `git worktree prune` would remove: no
/// readable gitdir file, or its worktree folder is gone. A locked entry (as
/// git locks one while it checks it out) is not among them.
std::vector<std::string> stale_worktree_entries(const std::filesystem::path& seed);

/// The entries under <seed>/worktrees with `branch` checked out whose gitdir
/// names a .git that exists but does not name them back (as in a copied home
/// tree, where they name the original's folders): they keep the branch from
/// every `worktree add`, and git's prune never takes them.
std::vector<std::filesystem::path> foreign_entries_on(const std::filesystem::path& seed, std::string_view branch);

/// The entries under <seed>/worktrees of the worktree at `worktree` that a
/// `worktree add` left locked when it was killed before its checkout ended.
std::vector<std::filesystem::path> unfinished_entries_of(const std::filesystem::path& seed,
                                                         const std::filesystem::path& worktree);

/// The folders a repair of the folder at `path` set aside and has not yet
/// finished (<name>.repair-* beside it, links left out), in name order.
std::vector<std::filesystem::path> repairs_left(const std::filesystem::path& path);

/// The folders beside `path` that keep paths git refused in a repair of it
/// (<name>.kept-*, links left out), in name order.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& path);

/// Whether an existing seed lacks the object of its first commit's tree
/// (seeds made before it was written): neither a loose object nor any pack.
bool empty_tree_missing(const std::filesystem::path& seed);

/// The first symbolic link at the seed, on the way to it below the home root,
/// or inside it where git writes: everything but what lies below the folders
/// of `objects` (git only adds files there) and of `worktrees` (each one is
/// looked into with its worktree, by worktree_fault), and "<file>.lock" links.
/// Nothing when there is none.
std::optional<std::filesystem::path> first_link_in_seed(const std::filesystem::path& seed);

}  // namespace common::tracked::layout
