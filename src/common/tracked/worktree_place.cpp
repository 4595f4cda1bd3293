// Worktrees at their places: attaching a branch, and repairing a folder that
// is there but no attached worktree.
#include "common/tracked/worktree_place.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/layout.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/text.hpp"

namespace fs = std::filesystem;
namespace git = common::tracked::git;

namespace common::tracked::worktree_place {

using common::tracked::error::TrackedError;
using common::tracked::layout::Entry;
using common::tracked::layout::entry_at;
using common::tracked::store::CREATE_TIMEOUT;
using common::tracked::store::PROBE_TIMEOUT;
using common::tracked::store::REPAIR_BYTES_PER_MS;
using common::tracked::store::REPAIR_MS_PER_FILE;
using common::tracked::store::REPAIR_TIMEOUT_MAX;
using common::tracked::store::tracked_error_from_git;

namespace {

// Moves every entry of `from` but its .git into `to`, replacing what `to`
// holds under the same name.
TrackedResult<void> move_entries(const fs::path& from, const fs::path& to) {
    auto entries = common::core::no_follow::list_dir(from);
    if (!entries)
        return std::unexpected(TrackedError::io(entries.error()));
    for (const auto& entry : *entries) {
        if (entry.name == ".git")
            continue;
        if (auto ec = common::core::no_follow::remove_tree(to / entry.name))
            return std::unexpected(TrackedError::io(ec));
        if (auto ec = common::core::no_follow::rename_entry(from / entry.name, to / entry.name))
            return std::unexpected(TrackedError::io(ec));
    }
    return {};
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

// The files and bytes below `dir` (its top-level .git left out), walked
// without following a link.
std::pair<std::uint64_t, std::uint64_t> measure(const fs::path& dir) {
    std::uint64_t files = 0, bytes = 0;
    auto top = common::core::no_follow::Dir::open(dir);
    if (!top)
        return {files, bytes};
    std::vector<std::pair<common::core::no_follow::Dir, bool>> todo;
    todo.emplace_back(std::move(*top), true);
    while (!todo.empty()) {
        auto [at, is_top] = std::move(todo.back());
        todo.pop_back();
        for (const auto& entry : at.entries().value_or(std::vector<common::core::no_follow::Entry>{})) {
            if (is_top && entry.name == ".git")
                continue;
            if (entry.kind == common::core::no_follow::Kind::Dir) {
                if (auto child = at.open_child(entry.name))
                    todo.emplace_back(std::move(*child), false);
                continue;
            }
            struct stat st{};
            ++files;
            if (::fstatat(at.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return {files, bytes};
}

std::chrono::milliseconds repair_timeout_of(const fs::path& dir) {
    const auto [files, bytes] = measure(dir);
    return repair_timeout(files, bytes);
}

// The top-level names of `dir` that are an atomic writer's temporary files:
// what a writer killed mid-write left is never part of the worktree.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : common::core::no_follow::list_dir(dir).value_or(std::vector<common::core::no_follow::Entry>{}))
        if (entry.kind == common::core::no_follow::Kind::File && common::core::kivery::parse_temp_name(entry.name))
            out.push_back(entry.name);
    return out;
}

// Moves `rel` (a path git refused, below the worktree) into the folder `kept`
// beside it, under the same relative path. False when it is no such path.
bool keep_aside(const Place& place, const fs::path& kept, const std::string& rel) {
    const fs::path path(rel);
    if (rel.empty() || path.is_absolute())
        return false;
    for (const auto& part : path)
        if (!common::core::no_follow::is_plain_name(part.string()) || part == ".git")
            return false;
    if (entry_at(place.path / path) == Entry::Missing)
        return false;
    if (common::core::kivery::make_private_dirs((kept / path).parent_path()))
        return false;
    return !common::core::no_follow::rename_entry(place.path / path, kept / path);
}

// A `git worktree add` (`what`) that failed, as the store's error.
TrackedError add_failed(const git::GitError& err, std::string_view what) {
    switch (err.kind) {
    case git::GitError::Kind::TimedOut:
        return TrackedError::git_failed(fmt::format("{} timed out", what));
    case git::GitError::Kind::NonZero:
        return TrackedError::worktree_failed(err.detail);
    case git::GitError::Kind::Io:
    case git::GitError::Kind::SpawnFailed:
        break;
    }
    return tracked_error_from_git(err);
}

// At most this many paths git refuses are kept aside, each found by one more
// `git add` of the whole folder.
constexpr int MAX_REFUSED = 32;

// Commits the folder's files in the attached worktree; until it has, the
// folders set aside stay as the mark of a repair left unfinished. A path git
// refuses to add is kept aside in <name>.kept-<token> beside the worktree
// (named on standard error and by doctor) and the rest is committed.
TrackedResult<void> commit_repair(const Place& place, TrailerScope scope, std::string_view name,
                                  const std::string& fault) {
    const auto limit = repair_timeout_of(place.path);
    const std::string subject = common::tracked::text::compose_commit_subject("repair", name, "worktree", fault);
    // Left out of every add, so never among the paths git refuses.
    const auto temps = temp_files(place.path);
    std::optional<fs::path> kept;
    std::vector<std::string> refused;
    for (;;) {
        auto committed = common::tracked::commit::commit_everything(place.path, subject, scope, limit, temps);
        if (committed)
            break;
        auto path = common::tracked::commit::path_add_refused(committed.error().detail);
        if (!kept) {
            auto token = common::core::kivery::epoch_pid_token();
            if (token)
                kept = place.path.parent_path() / fmt::format("{}{}{}", name, layout::KEPT_INFIX, *token);
        }
        if (!path || !kept || refused.size() >= MAX_REFUSED || !keep_aside(place, *kept, *path))
            return std::unexpected(unfinished(place, "its commit failed: " + committed.error().one_line(), place.path));
        refused.push_back(std::move(*path));
    }
    if (!refused.empty())
        std::fputs(fmt::format("WARNING: git refused {} path(s) of {} ({}); they are kept at {}\n", refused.size(),
                               place.path.string(), fmt::join(refused, ", "), kept->string())
                       .c_str(),
                   stderr);
    return {};
}

}  // namespace

// Checked in-process first, so the common case (nothing stale) starts no git.
void prune(const std::string& seed, bool always) {
    if (always || !layout::stale_worktree_entries(seed).empty())
        (void)git::run_git({"-C", seed, "worktree", "prune"}, std::nullopt, PROBE_TIMEOUT);
}

std::chrono::milliseconds repair_timeout(std::uint64_t files, std::uint64_t bytes) {
    using std::chrono::milliseconds;
    const std::uint64_t ms = static_cast<std::uint64_t>(CREATE_TIMEOUT.count()) + files * REPAIR_MS_PER_FILE +
                             bytes / REPAIR_BYTES_PER_MS;
    const auto most = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(REPAIR_TIMEOUT_MAX).count());
    return milliseconds(std::min(ms, most));
}

// `git worktree add` at the place: a new branch from main, or, for a branch
// (or folder) left over from an earlier worktree, that branch checked out again.
TrackedResult<fs::path> attach(const Place& place, std::chrono::milliseconds limit) {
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
                              std::nullopt, limit);
    if (added)
        return place.path;
    const auto& err = added.error();
    std::string lower = err.detail;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool left_over = lower.find("already exists") != std::string::npos ||
                           lower.find("already used by worktree") != std::string::npos;
    if (err.kind != git::GitError::Kind::NonZero || !left_over)
        return std::unexpected(add_failed(err, "worktree add"));

    prune(seed_text, true);
    auto again = git::run_git({"-C", seed_text, "worktree", "add", place.rel, place.branch}, std::nullopt, limit);
    if (again)
        return place.path;
    return std::unexpected(add_failed(again.error(), "worktree add (fallback)"));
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
    // The branch checked out is, as a rule, what the folder held when it was last committed.
    auto added = attach(place, repair_timeout_of(aside));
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

}  // namespace common::tracked::worktree_place
