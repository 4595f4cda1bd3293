#pragma once
// Running git under a watchdog, the probes built on it and the machine name.
// Every run has a time limit: a repository's config can make git wait for
// ever (an include of a FIFO nobody writes), and a save must still return.
//
// Every git child gets a controlled environment: LC_ALL=C, no inherited
// repository or identity variables (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// GIT_AUTHOR_*, GIT_COMMITTER_*, injected config, an external diff or pager),
// no hooks, no signing or signature checks, no fsmonitor and no pager, so
// neither a user's setup nor a repository's config can run a program of its
// own, break or stall our runs; and no automatic maintenance (gc.auto,
// maintenance.auto) after them. A run killed at its limit leaves no lock of
// ours behind (remove_stale_locks): only after an index-writing command
// inside the tracked store, never in a repository of the user's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/spawn.hpp"

namespace common::tracked::git {

struct GitError {
    enum class Kind { SpawnFailed, TimedOut, NonZero, Io };
    Kind kind = Kind::SpawnFailed;
    // NonZero: git's standard error (lossy UTF-8, untrimmed), or "git was
    // ended by a signal" for a killed git that said nothing; Io: the error's text.
    std::string detail;

    // "git: spawn failed (binary missing?)", "git: timed out",
    // "git: nonzero exit: <stderr trimmed>", "git: io error: <text>".
    std::string message() const;
    // message() on one line: git's first and last line (text::first_and_last_line).
    std::string one_line() const;
};

// Limits callers pass to run_git.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds SLOW_TIMEOUT{2000};

// Runs git with `args` unchanged (callers add "-C <dir>" themselves). `stdin`
// present (also when empty) gives git a pipe that is closed once written;
// absent gives it the null device. Returns standard output, lossy UTF-8,
// trimmed. A time-out wins over any exit status.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string_view> stdin_bytes,
                                             std::chrono::milliseconds timeout);

// Quiet probe: git -C <dir> <args> under the 500 ms limit; the trimmed
// standard output, or nothing on any failure (time-out, non-zero exit, output
// that is not UTF-8).
std::optional<std::string> git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args);

// As git_in_dir, also when the output is not UTF-8 (for output that joins
// several values, each checked by the caller).
std::optional<std::string> git_in_dir_bytes(const std::filesystem::path& dir, const std::vector<std::string>& args);

// As git_in_dir_bytes, but a failure says why (NonZero with git's standard
// error), for callers that tell "not a repository" from "git unavailable".
std::expected<std::string, GitError> probe_in_dir(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& args);

// Short name of the current branch; empty when detached, outside a repository
// or on any failure. A probe like the others, under the 500 ms limit: the
// user's repository config (an include that never answers) must not hang
// a save or a signoff.
std::string head_branch_or_empty(const std::filesystem::path& dir);

// A lock file that git takes while it writes for the tree at `dir`, in the
// tracked store: `lock`, in `git_dir`, the git directory that holds it (the
// tree's own for its index and HEAD, the seed for its branch). A git killed
// while it held one leaves it, and every later git that needs it fails on it
// ("Unable to create '<lock>': File exists").
struct GitLock {
    std::filesystem::path dir;
    std::filesystem::path git_dir;
    std::filesystem::path lock;
};

// The locks of the tree at `dir` that are there, inside the tracked store: its
// index.lock and HEAD.lock, and for a worktree of agents/ or projects/ its
// branch's in the seed (refs/heads/<branch>.lock), the locks a killed `git
// add` or `git commit` leaves. Each a plain file or a symbolic link (the link
// itself, never what it names); nothing for a repository of the user's.
std::vector<GitLock> tracked_locks(const std::filesystem::path& dir);

// The one answer to "is this lock stale": a lock is live while a git process
// works behind it, one of our uid whose working directory lies in the lock's
// tree or git directory for an index.lock, anywhere in the tracked store for
// a HEAD or branch lock (any git of the repository may take those: a `git gc`
// in another worktree). Every git of ours runs there (-C), and so does a git
// the user starts in a worktree or the seed. Not seen: a git of another
// user, one started elsewhere with --git-dir or GIT_DIR, a program that takes
// git's locks without being git. The lock's age is not asked: a slow git
// holds its lock as long as it works, and a dead one's is stale at once.
bool git_works_at(const GitLock& lock);

// Removes a lock that no git works behind, as itself (a link as a link), and
// never through a link on the way to it. True when it was removed.
bool remove_stale_lock(const GitLock& lock);

// remove_stale_lock of each of tracked_locks(dir); the locks removed. A
// holder of the tree's worktree lock calls it before its git runs: no writer
// of ours works in the tree then, so a lock left there is a dead git's.
std::vector<std::filesystem::path> remove_stale_locks(const std::filesystem::path& dir);

// Commits reachable from HEAD but not from `sha`. `sha` comes from files on
// disk: only 4 to 64 hexadecimal digits are accepted (else nothing, no git run).
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir, std::string_view sha);
std::optional<std::uint64_t> commits_since(std::string_view sha);
// Commits of the upstream branch not in HEAD; nothing without an upstream.
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir);
std::optional<std::uint64_t> commits_unpulled();

// True for 4 to 64 hexadecimal digits.
bool is_commit_id(std::string_view sha);

// Machine name: COMPUTERNAME when set and non-empty, else the system's host
// name (gethostname), else "unknown". Never empty; not cached.
std::string hostname();

// The environment a git child runs with (exposed for the tests and the tracked store).
common::core::spawn::EnvList git_environment();

}  // namespace common::tracked::git
