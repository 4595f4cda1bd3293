// The doctor's snapshot of the tracked store: only reads, never repairs.
#include <algorithm>
#include <charconv>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/doctor.hpp"
#include "common/tracked/status.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;
namespace git = common::tracked::git;

namespace common::tracked::doctor {

using common::tracked::status::TrackedStatus;
using common::tracked::status::WorktreeScope;
using common::tracked::status::WorktreeState;
using common::tracked::status::parse_prune_orphans;
using common::tracked::status::parse_worktree_porcelain;
using common::tracked::status::reverse_map_branch;
using common::tracked::store::PROBE_TIMEOUT;

namespace {

std::string query(const std::vector<std::string>& args) {
    return git::run_git(args, std::nullopt, PROBE_TIMEOUT).value_or(std::string());
}

std::uint64_t count_nonempty_lines(std::string_view text) {
    std::uint64_t n = 0;
    for (std::string_view line : common::core::text::split_lines(text))
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            ++n;
    return n;
}

WorktreeState state_of(const std::string& path) {
    std::uint64_t modified = count_nonempty_lines(query({"-C", path, "status", "--porcelain"}));
    if (modified > 0)
        return WorktreeState::dirty(modified);
    std::string out = query({"-C", path, "rev-list", "--count", "HEAD"});
    std::uint64_t total = 0;
    auto b = out.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
        auto e = out.find_last_not_of(" \t\r\n");
        std::from_chars(out.data() + b, out.data() + e + 1, total);
    }
    // The bootstrap commit every branch starts from is not the worktree's own.
    std::uint64_t commits = total > 0 ? total - 1 : 0;
    return commits > 0 ? WorktreeState::local_only(commits) : WorktreeState::clean();
}

}  // namespace

TrackedStatus doctor_status() {
    TrackedStatus status;
    if (auto probe = git::run_git({"--version"}, std::nullopt, PROBE_TIMEOUT);
        !probe && probe.error().kind == git::GitError::Kind::SpawnFailed) {
        status.git_missing = true;
        return status;
    }
    const fs::path seed = common::core::kivery::seed_path();
    std::error_code ec;
    if (!fs::exists(seed / "HEAD", ec))
        return status;
    const std::string seed_text = seed.string();

    for (const auto& entry : parse_worktree_porcelain(query({"-C", seed_text, "worktree", "list", "--porcelain"}))) {
        if (entry.bare) {
            status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
        } else if (entry.prunable) {
            std::string name = fs::path(entry.path).filename().string();
            if (!name.empty())
                status.orphans.push_back(name);
        } else if (entry.branch) {
            if (auto mapped = reverse_map_branch(*entry.branch)) {
                std::string branch = entry.branch->substr(std::string_view("refs/heads/").size());
                status.rows.push_back({mapped->first, mapped->second, branch, state_of(entry.path)});
            }
        }
    }
    for (auto& name : parse_prune_orphans(query({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}))) {
        if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end())
            status.orphans.push_back(std::move(name));
    }
    status.seed_initialized = true;
    return status;
}

std::vector<git::IndexLock> index_locks() {
    // The working trees first: a git at work in one has its cwd there, not in
    // the git directory below the seed that holds its lock.
    std::vector<fs::path> trees;
    // The directories below `parent`, links left out, in name order.
    auto add_below = [&trees](const fs::path& parent) {
        std::vector<fs::path> below;
        if (auto entries = common::core::no_follow::list_dir(parent))
            for (const auto& entry : *entries)
                if (entry.kind == common::core::no_follow::Kind::Dir)
                    below.push_back(parent / entry.name);
        std::sort(below.begin(), below.end());
        trees.insert(trees.end(), below.begin(), below.end());
    };
    const fs::path seed = common::core::kivery::seed_path();
    const fs::path root = common::core::kivery::tracked_root();
    add_below(root / "agents");
    add_below(root / "projects");
    trees.push_back(seed);
    add_below(seed / "worktrees");
    std::vector<git::IndexLock> locks;
    for (const auto& tree : trees) {
        auto lock = git::tracked_index_lock(tree);
        if (lock && std::none_of(locks.begin(), locks.end(), [&](const auto& l) { return l.lock == lock->lock; }))
            locks.push_back(std::move(*lock));
    }
    return locks;
}

}  // namespace common::tracked::doctor
