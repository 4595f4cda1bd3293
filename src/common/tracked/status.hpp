#pragma once
// Read-only health snapshot of the tracked store for the doctor command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::tracked::status {

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeState {
    enum class Kind { Clean, Dirty, LocalOnly };
    Kind kind = Kind::Clean;
    std::uint64_t count = 0;  // `modified` for Dirty, `commits` for LocalOnly, 0 for Clean

    static WorktreeState clean() { return {Kind::Clean, 0}; }
    static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified}; }
    static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits}; }
    friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

struct WorktreeRow {
    WorktreeScope scope = WorktreeScope::Bare;
    std::string name;    // agent id or project name; empty for the seed
    std::string branch;  // without "refs/heads/"; empty for the seed
    WorktreeState state;
    // Why git could not tell the state (then `state` says nothing); empty when it could.
    std::string unchecked;
    friend bool operator==(const WorktreeRow&, const WorktreeRow&) = default;
};

// A folder under agents/ or projects/ that is not an attached worktree of its
// branch: the next call that ensures it repairs it.
struct BrokenWorktree {
    WorktreeScope scope = WorktreeScope::Agent;
    std::string name;
    std::string branch;
    std::string path;
    std::string reason;  // the store's word for what is wrong
    friend bool operator==(const BrokenWorktree&, const BrokenWorktree&) = default;
};

// A folder a repair set aside (<name>.repair-*) and never finished: it holds
// the folder's files, or marks that their commit is still to be made. The
// next call that ensures the worktree finishes it, or fails naming it.
struct UnfinishedRepair {
    WorktreeScope scope = WorktreeScope::Agent;
    std::string name;
    std::string branch;
    std::string path;  // the worktree's folder
    std::string kept;  // the folder set aside
    // Where the folder's files are: the folder set aside, the worktree's
    // folder (when the repair had moved them in), or both.
    std::vector<std::string> files_at;
    friend bool operator==(const UnfinishedRepair&, const UnfinishedRepair&) = default;
};

// Paths of a folder that git refused to add when the folder was repaired:
// kept beside the worktree, out of it, for the user to look at.
struct KeptAside {
    WorktreeScope scope = WorktreeScope::Agent;
    std::string name;
    std::string path;  // the worktree's folder
    std::string kept;  // <name>.kept-<token>
    friend bool operator==(const KeptAside&, const KeptAside&) = default;
};

// Something in the store's way, or what the snapshot could not check.
struct StoreProblem {
    enum class Kind {
        Linked,             // a symbolic link git would write through (`path`)
        NotADirectory,      // the seed, agents/ or projects/ is something else
        GitDidNotAnswer,    // git's probe failed: nothing was asked of the seed
        ListFailed,         // the worktree listing failed: no worktree rows
        OrphanQueryFailed,  // the dry-run prune failed: orphans only from the files
    };
    Kind kind = Kind::Linked;
    std::string path;
    std::string error;  // git's failure on one line, for the git kinds
    friend bool operator==(const StoreProblem&, const StoreProblem&) = default;
};

struct TrackedStatus {
    std::vector<WorktreeRow> rows;
    std::vector<std::string> orphans;
    bool seed_initialized = false;
    bool git_missing = false;
    std::vector<BrokenWorktree> broken;
    std::vector<UnfinishedRepair> unfinished;
    std::vector<KeptAside> kept_aside;
    std::vector<StoreProblem> problems;
    // A seed made before its first tree was written: `git fsck` fails on it.
    bool empty_tree_missing = false;
};

// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
    std::string path;
    std::optional<std::string> branch;  // full ref as git prints it
    bool bare = false;
    bool prunable = false;
    friend bool operator==(const RawWorktreeEntry&, const RawWorktreeEntry&) = default;
};

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

// "refs/heads/a-<id>" -> (Agent, id); "refs/heads/p-<name>" -> (Project, name).
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch);

// Names from the "Removing worktrees/<name>: <reason>" lines of a dry-run prune.
std::vector<std::string> parse_prune_orphans(std::string_view text);

}  // namespace common::tracked::status
