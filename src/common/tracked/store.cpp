// Seed repository and worktrees of the tracked store.
#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/layout.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree_place.hpp"

namespace fs = std::filesystem;
namespace git = common::tracked::git;

namespace common::tracked::store {

using common::tracked::error::TrackedError;
using common::tracked::error::TrackedResult;
using common::core::id_validate::validate_id_chars;
using common::tracked::layout::Entry;
using common::tracked::layout::entry_at;
using common::tracked::migrate::migrate_legacy;
using common::tracked::worktree_place::Place;
using common::tracked::worktree_place::prune;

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

bool seed_complete(const fs::path& seed) {
    std::error_code ec;
    return fs::exists(seed / "HEAD", ec) && main_resolves(seed);
}

// Creators of the seed and of worktrees take turns: two at once leave a seed
// that is neither (git's own config and ref locks make one of them fail) or
// a worktree that one of them half made.
std::expected<common::core::lock::FileLock, TrackedError> creation_lock() {
    auto lock = common::core::lock::FileLock::file(common::core::kivery::tracked_root() / ".create.lock",
                                                   CREATE_LOCK_PATIENCE);
    if (!lock)
        return std::unexpected(
            TrackedError::lock_refused(lock.error(), "another process is still creating the tracked store"));
    return std::move(*lock);
}

// Where the worktree of `name` for the scope goes, in `seed`.
Place place_of(const fs::path& seed, TrailerScope scope, std::string_view name) {
    const bool agent = scope == TrailerScope::Agent;
    return {seed,
            agent ? common::core::kivery::agent_worktree_path(name) : common::core::kivery::project_worktree_path(name),
            agent ? common::core::kivery::agent_branch_name(name) : common::core::kivery::project_branch_name(name),
            std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(name)};
}

// What attaches or removes a worktree holds: the worktree's own lock first
// (a save holding it repairs under it), then the creators' turn.
TrackedResult<std::pair<WorktreeLock, common::core::lock::FileLock>> worktree_and_creation_locks(
    TrailerScope scope, std::string_view name) {
    auto held = lock_worktree(scope, name);
    if (!held)
        return std::unexpected(held.error());
    auto lock = creation_lock();
    if (!lock)
        return std::unexpected(lock.error());
    return std::pair{std::move(*held), std::move(*lock)};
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
        return std::unexpected(TrackedError::not_a_directory(seed));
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
        return std::unexpected(TrackedError::linked(*link));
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

    const Place place = place_of(*seed, scope, name);
    // A linked worktree (or agents/ itself) would carry the commit out of the tree.
    if (auto linked_ec = common::core::kivery::refuse_linked_in_tree(place.path))
        return std::unexpected(TrackedError::io(linked_ec));
    if (!layout::worktree_fault(place.path, place.branch) && layout::repairs_left(place.path).empty())
        return place.path;
    if (entry_at(place.path.parent_path()) == Entry::Other)
        return std::unexpected(TrackedError::not_a_directory(place.path.parent_path()));

    auto held = worktree_and_creation_locks(scope, name);
    if (!held)
        return std::unexpected(held.error());
    if (auto left = layout::repairs_left(place.path); !left.empty())
        return common::tracked::worktree_place::finish_repairs(place, scope, name, left);
    auto fault = layout::worktree_fault(place.path, place.branch);
    if (!fault)
        return place.path;  // attached by another creator while this one waited
    if (entry_at(place.path) == Entry::Missing)
        return common::tracked::worktree_place::attach(place, CREATE_TIMEOUT);
    return common::tracked::worktree_place::repair_worktree(place, scope, name, *fault);
}

bool branch_holds(TrailerScope scope, std::string_view name, std::string_view file) {
    const fs::path seed = common::core::kivery::seed_path();
    std::error_code ec;
    if (!validate_id_chars(name) || layout::first_link_in_seed(seed) || !fs::exists(seed / "HEAD", ec))
        return false;
    const std::string branch = place_of(seed, scope, name).branch;
    return git::run_git({"-C", seed.string(), "cat-file", "-e", fmt::format("refs/heads/{}:{}", branch, file)},
                        std::nullopt, PROBE_TIMEOUT)
        .has_value();
}

TrackedResult<bool> remove_fresh_worktree(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name))
        return std::unexpected(TrackedError::invalid_id(std::string(name)));
    const fs::path seed = common::core::kivery::seed_path();
    std::error_code ec;
    if (!fs::exists(seed / "HEAD", ec))
        return false;
    if (auto link = layout::first_link_in_seed(seed))
        return std::unexpected(TrackedError::linked(*link));
    const Place place = place_of(seed, scope, name);
    auto held = worktree_and_creation_locks(scope, name);
    if (!held)
        return std::unexpected(held.error());
    const std::string seed_text = seed.string();
    auto commit_of = [&](const std::string& ref) {
        return git::run_git({"-C", seed_text, "rev-parse", "--verify", "-q", ref + "^{commit}"}, std::nullopt,
                            PROBE_TIMEOUT);
    };
    auto main_commit = commit_of("refs/heads/main");
    auto own = commit_of("refs/heads/" + place.branch);
    if (!main_commit || (own && *own != *main_commit) || !layout::repairs_left(place.path).empty())
        return false;
    bool removed = false;
    switch (entry_at(place.path)) {
    case Entry::Other: return false;
    case Entry::Missing: break;
    case Entry::Dir: {
        // What a writer killed mid-write left is nothing of the worktree's.
        if (auto at = common::core::no_follow::Dir::open(place.path))
            common::core::kivery::remove_leftover_temps(*at);
        auto entries = common::core::no_follow::list_dir(place.path);
        if (!entries || entries->size() != 1 || (*entries)[0].name != ".git" ||
            layout::worktree_fault(place.path, place.branch))
            return false;
        // Not forced: git refuses a worktree that holds anything of its own.
        if (auto gone = git::run_git({"-C", seed_text, "worktree", "remove", place.rel}, std::nullopt, CREATE_TIMEOUT);
            !gone)
            return std::unexpected(tracked_error_from_git(gone.error()));
        removed = true;
        break;
    }
    }
    if (!own)
        return removed;
    // An entry whose folder is gone still holds the branch.
    prune(seed_text, true);
    if (auto gone = git::run_git({"-C", seed_text, "branch", "-D", place.branch}, std::nullopt, CREATE_TIMEOUT);
        !gone)
        return std::unexpected(tracked_error_from_git(gone.error()));
    return true;
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(TrailerScope::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
    return ensure_worktree(TrailerScope::Project, name);
}

}  // namespace common::tracked::store
