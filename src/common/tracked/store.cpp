// Seed repository and worktrees of the tracked store.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/layout.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/text.hpp"

namespace fs = std::filesystem;
namespace git = common::tracked::git;

namespace common::tracked::store {

using common::tracked::error::TrackedError;
using common::tracked::error::TrackedResult;
using common::core::id_validate::validate_id_chars;
using common::tracked::migrate::migrate_legacy;

namespace {

std::atomic<bool> g_tracked_warned{false};

std::string trimmed(std::string_view s) { return std::string(common::core::text::trim_ws(s)); }

bool is_hex_id(std::string_view s) {
    if (s.size() != 40 && s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Whether refs/heads/main names a commit id, as a loose or packed ref. Read from
// the files so the fast path of every save starts no extra git process.
bool main_resolves(const fs::path& seed) {
    if (auto loose = common::core::files::read_file(seed / "refs" / "heads" / "main"))
        if (is_hex_id(trimmed(*loose)))
            return true;
    if (auto packed = common::core::files::read_file(seed / "packed-refs")) {
        for (std::string_view raw : common::core::text::split_lines(*packed)) {
            std::string line = trimmed(raw);
            auto sp = line.find(' ');
            if (sp != std::string::npos && line.substr(sp + 1) == "refs/heads/main" &&
                is_hex_id(line.substr(0, sp)))
                return true;
        }
    }
    return false;
}

// Checked in-process first, so the common case (nothing stale) starts no git.
void prune(const std::string& seed, bool always = false) {
    if (always || !layout::stale_worktree_entries(seed).empty())
        (void)git::run_git({"-C", seed, "worktree", "prune"}, std::nullopt, PROBE_TIMEOUT);
}

TrackedResult<std::string> run_step(const std::vector<std::string>& args, std::optional<std::string_view> input = {}) {
    auto out = git::run_git(args, std::move(input), CREATE_TIMEOUT);
    if (!out)
        return std::unexpected(tracked_error_from_git(out.error()));
    return trimmed(*out);
}

TrackedResult<void> bootstrap_seed(const std::string& seed) {
    const std::string email = "user.email=" + std::string(TRACKED_COMMITTER_EMAIL);
    const std::string name = "user.name=" + std::string(TRACKED_COMMITTER_NAME);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "--bare", seed},
             {"-C", seed, "config", "gc.worktreePruneExpire", "never"},
             {"-C", seed, "config", "core.autocrlf", "false"},
             {"-C", seed, "config", "core.eol", "lf"}}) {
        if (auto r = run_step(args); !r)
            return std::unexpected(r.error());
    }
    // Written, not only hashed: a seed whose first tree is missing fails fsck and every clone.
    auto tree = run_step({"-C", seed, "hash-object", "-w", "-t", "tree", "--stdin"}, std::string_view());
    if (!tree)
        return std::unexpected(tree.error());
    auto commit = run_step({"-C", seed, "-c", name, "-c", email, "commit-tree", *tree, "-m", "init: tracked seed"});
    if (!commit)
        return std::unexpected(commit.error());
    if (auto r = run_step({"-C", seed, "update-ref", "refs/heads/main", *commit}); !r)
        return std::unexpected(r.error());
    if (auto r = run_step({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"}); !r)
        return std::unexpected(r.error());
    return {};
}

TrackedError linked(const fs::path& link) {
    return TrackedError::io(
        fmt::format("{} is a symbolic link: the tracked store is not written through it", link.string()));
}

TrackedError not_a_directory(const fs::path& path) {
    return TrackedError::io(fmt::format("{} is not a directory", path.string()));
}

enum class Entry { Missing, Dir, Other };

Entry entry_at(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return Entry::Missing;
    return S_ISDIR(st.st_mode) ? Entry::Dir : Entry::Other;
}

bool seed_complete(const fs::path& seed) {
    std::error_code ec;
    return fs::exists(seed / "HEAD", ec) && main_resolves(seed);
}

// Creators of the seed and of worktrees take turns: two at once leave a seed
// that is neither (git's own config and ref locks make one of them fail) or
// a worktree that one of them half made.
// The lock on `path`, or why not: `busy` when the wait ran out.
std::expected<common::core::lock::FileLock, TrackedError> take_lock(const fs::path& path,
                                                                    std::chrono::seconds patience,
                                                                    std::string_view busy) {
    auto lock = common::core::lock::FileLock::file(path, patience);
    if (!lock)
        return std::unexpected(TrackedError::io(fmt::format(
            "cannot lock {}: {}", path.string(), lock.error().timed_out() ? busy : std::strerror(lock.error().error))));
    return std::move(*lock);
}

std::expected<common::core::lock::FileLock, TrackedError> creation_lock() {
    return take_lock(common::core::kivery::tracked_root() / ".create.lock", CREATE_LOCK_PATIENCE,
                     "another process is still creating the tracked store");
}

// Builds a new seed in a scratch folder beside it and moves it into place
// whole: a seed at its path is always complete, and a creator that failed,
// timed out or died leaves only the scratch, which the next one clears.
TrackedResult<void> create_seed(const fs::path& seed) {
    switch (entry_at(seed)) {
    case Entry::Dir: {
        // Half made by an older version, which built it in place: finish it there.
        std::error_code ec;
        fs::permissions(seed, fs::perms::owner_all, fs::perm_options::replace, ec);
        return bootstrap_seed(seed.string());
    }
    case Entry::Other:
        return std::unexpected(not_a_directory(seed));
    case Entry::Missing:
        break;
    }
    const fs::path scratch = seed.parent_path() / "seed.new";
    if (auto ec = common::core::no_follow::remove_tree(scratch))
        return std::unexpected(TrackedError::io(ec));
    if (auto made = common::core::kivery::make_private_dirs(scratch))
        return std::unexpected(TrackedError::io(made));
    auto built = bootstrap_seed(scratch.string());
    if (built)
        if (auto moved = common::core::no_follow::rename_entry(scratch, seed))
            built = std::unexpected(TrackedError::io(moved));
    if (!built)
        (void)common::core::no_follow::remove_tree(scratch);
    return built;
}

// Where a worktree goes: its folder, its branch and the folder as git, run in
// the seed, names it.
struct Place {
    fs::path seed;
    fs::path path;
    std::string branch;
    std::string rel;
};

// `git worktree add` at the place: a new branch from main, or, for a branch
// (or folder) left over from an earlier worktree, that branch checked out again.
TrackedResult<fs::path> add_worktree(const Place& place) {
    const std::string seed_text = place.seed.string();
    // A worktree add killed before its checkout ended leaves its entry locked,
    // and git keeps a locked entry from every prune and every later add.
    for (const auto& admin : layout::unfinished_entries_of(place.seed, place.path))
        (void)common::core::no_follow::remove_entry(admin / "locked");
    // Entries a copied seed holds for the original's folders keep the branch
    // from this add; they are no worktrees of this store.
    for (const auto& admin : layout::foreign_entries_on(place.seed, place.branch))
        (void)common::core::no_follow::remove_tree(admin);
    prune(seed_text);
    auto added = git::run_git({"-C", seed_text, "worktree", "add", place.rel, "-b", place.branch, "main"},
                              std::nullopt, CREATE_TIMEOUT);
    if (added)
        return place.path;
    const auto& err = added.error();
    switch (err.kind) {
    case git::GitError::Kind::TimedOut:
        return std::unexpected(TrackedError::git_failed("worktree add timed out"));
    case git::GitError::Kind::Io:
    case git::GitError::Kind::SpawnFailed:
        return std::unexpected(tracked_error_from_git(err));
    case git::GitError::Kind::NonZero:
        break;
    }
    std::string lower = err.detail;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("already exists") == std::string::npos && lower.find("already used by worktree") == std::string::npos)
        return std::unexpected(TrackedError::worktree_failed(err.detail));

    prune(seed_text, true);
    auto again = git::run_git({"-C", seed_text, "worktree", "add", place.rel, place.branch}, std::nullopt,
                              CREATE_TIMEOUT);
    if (again)
        return place.path;
    switch (again.error().kind) {
    case git::GitError::Kind::TimedOut:
        return std::unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
    case git::GitError::Kind::NonZero:
        return std::unexpected(TrackedError::worktree_failed(again.error().detail));
    default:
        return std::unexpected(tracked_error_from_git(again.error()));
    }
}

// Moves every entry of `from` but its .git into `to`, replacing what `to`
// holds under the same name; the names moved.
TrackedResult<std::vector<std::string>> move_entries(const fs::path& from, const fs::path& to) {
    auto entries = common::core::no_follow::list_dir(from);
    if (!entries)
        return std::unexpected(TrackedError::io(entries.error()));
    std::vector<std::string> moved;
    for (const auto& entry : *entries) {
        if (entry.name == ".git")
            continue;
        if (auto ec = common::core::no_follow::remove_tree(to / entry.name))
            return std::unexpected(TrackedError::io(ec));
        if (auto ec = common::core::no_follow::rename_entry(from / entry.name, to / entry.name))
            return std::unexpected(TrackedError::io(ec));
        moved.push_back(entry.name);
    }
    return moved;
}

// Settles a folder set aside once the repair it belongs to is done: removed
// when nothing of value is left in it (at most a .git file or link); a .git
// directory is a repository of its own and stays, renamed <name>.repo-<token>
// so that it no longer reads as an unfinished repair.
void settle_aside(const fs::path& aside) {
    auto entries = common::core::no_follow::list_dir(aside);
    if (!entries)
        return;
    bool repository = false;
    for (const auto& entry : *entries) {
        if (entry.name != ".git")
            return;  // not moved in: still the repair's
        repository = entry.kind == common::core::no_follow::Kind::Dir;
    }
    if (!repository) {
        (void)common::core::no_follow::remove_tree(aside);
        return;
    }
    std::string kept = aside.filename().string();
    kept.replace(kept.find(layout::REPAIR_INFIX), layout::REPAIR_INFIX.size(), ".repo-");
    (void)common::core::no_follow::rename_entry(aside, aside.parent_path() / kept);
}

TrackedError unfinished(const Place& place, std::string_view why, const fs::path& kept) {
    return TrackedError::repair_unfinished(fmt::format("the repair of {} stopped: {}; the folder's files are kept at {}",
                                                       place.path.string(), why, kept.string()));
}

// Commits the folder's files in the attached worktree; until it has, the
// folders set aside stay as the mark of a repair left unfinished.
TrackedResult<void> commit_repair(const Place& place, TrailerScope scope, std::string_view name,
                                  const std::string& fault) {
    auto committed = common::tracked::commit::commit_everything(
        place.path, common::tracked::text::compose_commit_subject("repair", name, "worktree", fault), scope,
        CREATE_TIMEOUT);
    if (!committed)
        return std::unexpected(unfinished(place, "its commit failed: " + committed.error().one_line(), place.path));
    return {};
}

// A folder at the place that is not an attached worktree of its branch (the
// plain folder of a save that could not reach git, a worktree moved back
// after its entry was pruned, a checkout git never finished, a copy of
// another worktree or of another home's): the folder is set aside, the branch
// attached, the folder's files moved in over the branch's and committed, and
// only then is the set-aside folder removed. Killed at any step, it leaves
// the set-aside folder, which the next call finishes (finish_repairs).
TrackedResult<fs::path> repair_worktree(const Place& place, TrailerScope scope, std::string_view name,
                                        const std::string& fault) {
    auto token = common::core::kivery::epoch_pid_token();
    if (!token)
        return std::unexpected(TrackedError::io(token.error()));
    // Not a valid id, so no worktree is ever named so.
    const fs::path aside =
        place.path.parent_path() / fmt::format("{}{}{}", name, layout::REPAIR_INFIX, *token);
    if (auto ec = common::core::no_follow::rename_entry(place.path, aside))
        return std::unexpected(TrackedError::io(ec));
    auto added = add_worktree(place);
    if (!added) {
        // Back as it was; over what a failed add left there, if anything, the
        // folder's files win again.
        if (entry_at(place.path) == Entry::Missing && !common::core::no_follow::rename_entry(aside, place.path))
            return std::unexpected(added.error());
        if (auto back = move_entries(aside, place.path); !back)
            return std::unexpected(unfinished(place, added.error().one_line(), aside));
        settle_aside(aside);
        return std::unexpected(added.error());
    }
    if (auto moved = move_entries(aside, place.path); !moved)
        return std::unexpected(unfinished(place, moved.error().one_line(), aside));
    if (auto committed = commit_repair(place, scope, name, fault); !committed)
        return std::unexpected(committed.error());
    settle_aside(aside);
    return place.path;
}

// A repair left half done: the files of each folder it set aside (oldest
// first) go back in over what the place holds now (nothing, a checkout of the
// branch, or files an earlier step moved in), then the place is repaired if it
// is no attached worktree, or its files committed, and only then are the
// set-aside folders settled. No save writes there meanwhile: saves take the
// worktree's lock and fail while a repair is unfinished.
TrackedResult<fs::path> finish_repairs(const Place& place, TrailerScope scope, std::string_view name,
                                       const std::vector<fs::path>& left) {
    for (const auto& aside : left) {
        if (entry_at(place.path) == Entry::Missing) {
            if (auto ec = common::core::no_follow::rename_entry(aside, place.path))
                return std::unexpected(unfinished(place, ec.message(), aside));
            continue;
        }
        if (auto moved = move_entries(aside, place.path); !moved)
            return std::unexpected(unfinished(place, moved.error().one_line(), aside));
    }
    if (auto fault = layout::worktree_fault(place.path, place.branch)) {
        if (auto repaired = repair_worktree(place, scope, name, *fault); !repaired)
            return repaired;
    } else if (auto committed = commit_repair(place, scope, name, "a repair left unfinished"); !committed) {
        return std::unexpected(committed.error());
    }
    for (const auto& aside : left)
        if (entry_at(aside) == Entry::Dir)
            settle_aside(aside);
    return place.path;
}

// The locks of worktrees this thread holds, by lock file, and how often each
// is taken.
thread_local std::map<std::string, int> t_worktree_locks;

}  // namespace

TrackedError tracked_error_from_git(const git::GitError& err) {
    switch (err.kind) {
    case git::GitError::Kind::SpawnFailed:
        if (!g_tracked_warned.exchange(true))
            std::fputs("WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n",
                       stderr);
        return TrackedError::git_unavailable();
    case git::GitError::Kind::TimedOut:
        return TrackedError::git_failed("git timed out");
    case git::GitError::Kind::NonZero:
        return TrackedError::git_failed(err.detail);
    case git::GitError::Kind::Io:
        return TrackedError::io(err.detail);
    }
    return TrackedError::git_failed(err.detail);
}

WorktreeLock::WorktreeLock(std::string key, std::optional<common::core::lock::FileLock> lock)
    : key_(std::move(key)), lock_(std::move(lock)) {}

WorktreeLock::WorktreeLock(WorktreeLock&& other) noexcept
    : key_(std::exchange(other.key_, std::string())), lock_(std::move(other.lock_)) {
    other.lock_.reset();
}

WorktreeLock& WorktreeLock::operator=(WorktreeLock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, std::string());
        lock_ = std::move(other.lock_);
        other.lock_.reset();
    }
    return *this;
}

WorktreeLock::~WorktreeLock() { release(); }

void WorktreeLock::release() {
    if (!key_.empty())
        if (auto it = t_worktree_locks.find(key_); it != t_worktree_locks.end() && --it->second == 0)
            t_worktree_locks.erase(it);
    key_.clear();
    lock_.reset();
}

TrackedResult<WorktreeLock> lock_worktree(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name))
        return std::unexpected(TrackedError::invalid_id(std::string(name)));
    const fs::path dir = common::core::kivery::tracked_root() / ".locks";
    const fs::path path =
        dir / fmt::format("{}-{}.lock", scope == TrailerScope::Agent ? "agents" : "projects", name);
    std::string key = path.string();
    if (auto it = t_worktree_locks.find(key); it != t_worktree_locks.end()) {
        ++it->second;
        return WorktreeLock(std::move(key), std::nullopt);
    }
    if (auto ec = common::core::kivery::make_private_dirs(dir))
        return std::unexpected(TrackedError::io(ec));
    auto lock = take_lock(path, WORKTREE_LOCK_PATIENCE, "a repair or another save of it is still at work");
    if (!lock)
        return std::unexpected(lock.error());
    t_worktree_locks[key] = 1;
    return WorktreeLock(std::move(key), std::move(*lock));
}

TrackedResult<void> write_empty_tree(const fs::path& seed) {
    auto tree = run_step({"-C", seed.string(), "hash-object", "-w", "-t", "tree", "--stdin"}, std::string_view());
    if (!tree)
        return std::unexpected(tree.error());
    return {};
}

TrackedResult<fs::path> ensure_seed() {
    const fs::path seed = common::core::kivery::seed_path();
    // git would write its objects, refs and worktrees wherever a link points.
    if (auto link = layout::first_link_in_seed(seed))
        return std::unexpected(linked(*link));
    bool created = false;
    if (!seed_complete(seed)) {
        auto lock = creation_lock();
        if (!lock)
            return std::unexpected(lock.error());
        // Another creator may have finished it while this one waited.
        if (!seed_complete(seed)) {
            if (auto made = create_seed(seed); !made)
                return std::unexpected(made.error());
            created = true;
        }
    }
    if (!created) {
        prune(seed.string());
        if (layout::empty_tree_missing(seed))
            (void)write_empty_tree(seed);
    }
    (void)migrate_legacy(!created);
    return seed;
}

TrackedResult<fs::path> ensure_worktree(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name))
        return std::unexpected(TrackedError::invalid_id(std::string(name)));
    // ensure_seed has pruned: a fresh seed has nothing to prune.
    auto seed = ensure_seed();
    if (!seed)
        return std::unexpected(seed.error());

    const bool agent = scope == TrailerScope::Agent;
    const Place place{*seed,
                      agent ? common::core::kivery::agent_worktree_path(name)
                            : common::core::kivery::project_worktree_path(name),
                      agent ? common::core::kivery::agent_branch_name(name)
                            : common::core::kivery::project_branch_name(name),
                      std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(name)};
    // A linked worktree (or agents/ itself) would carry the commit out of the tree.
    if (auto linked_ec = common::core::kivery::refuse_linked_in_tree(place.path))
        return std::unexpected(TrackedError::io(linked_ec));
    if (!layout::worktree_fault(place.path, place.branch) && layout::repairs_left(place.path).empty())
        return place.path;
    if (entry_at(place.path.parent_path()) == Entry::Other)
        return std::unexpected(not_a_directory(place.path.parent_path()));

    // The worktree's own lock first (a save holding it repairs under it),
    // then the creators' turn.
    auto held = lock_worktree(scope, name);
    if (!held)
        return std::unexpected(held.error());
    auto lock = creation_lock();
    if (!lock)
        return std::unexpected(lock.error());
    if (auto left = layout::repairs_left(place.path); !left.empty())
        return finish_repairs(place, scope, name, left);
    auto fault = layout::worktree_fault(place.path, place.branch);
    if (!fault)
        return place.path;  // attached by another creator while this one waited
    if (entry_at(place.path) == Entry::Missing)
        return add_worktree(place);
    return repair_worktree(place, scope, name, *fault);
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(TrailerScope::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
    return ensure_worktree(TrailerScope::Project, name);
}

}  // namespace common::tracked::store
