// The doctor's snapshot of the tracked store: only reads, never repairs.
#include <algorithm>
#include <charconv>

#include <sys/stat.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/doctor.hpp"
#include "common/tracked/layout.hpp"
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

using common::tracked::status::BrokenWorktree;
using common::tracked::status::StoreProblem;
using common::tracked::status::WorktreeRow;

std::expected<std::string, git::GitError> ask(const std::vector<std::string>& args) {
    return git::run_git(args, std::nullopt, PROBE_TIMEOUT);
}

std::uint64_t count_nonempty_lines(std::string_view text) {
    std::uint64_t n = 0;
    for (std::string_view line : common::core::text::split_lines(text))
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            ++n;
    return n;
}

// The state of a mapped worktree; a query git did not answer leaves it
// unchecked, never "clean".
void read_state(WorktreeRow& row, const std::string& path) {
    // Without optional locks git's status never refreshes the worktree's
    // index: a look writes nothing into the store.
    auto changes = ask({"--no-optional-locks", "-C", path, "status", "--porcelain"});
    if (!changes) {
        row.unchecked = changes.error().one_line();
        return;
    }
    if (std::uint64_t modified = count_nonempty_lines(*changes); modified > 0) {
        row.state = WorktreeState::dirty(modified);
        return;
    }
    auto out = ask({"-C", path, "rev-list", "--count", "HEAD"});
    if (!out) {
        row.unchecked = out.error().one_line();
        return;
    }
    std::uint64_t total = 0;
    std::string_view count = common::core::text::trim_ws(*out);
    std::from_chars(count.data(), count.data() + count.size(), total);
    // The bootstrap commit every branch starts from is not the worktree's own.
    std::uint64_t commits = total > 0 ? total - 1 : 0;
    row.state = commits > 0 ? WorktreeState::local_only(commits) : WorktreeState::clean();
}

bool is_directory_or_missing(const fs::path& path, StoreProblem::Kind& why) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return true;
    why = S_ISLNK(st.st_mode) ? StoreProblem::Kind::Linked : StoreProblem::Kind::NotADirectory;
    return false;
}

// The seed, agents/, projects/ and the worktree locks' .locks: each a
// directory of ours, or missing. True when a link stands at the seed or in it.
bool check_paths(TrackedStatus& status, const fs::path& seed, const fs::path& root) {
    const auto link = common::tracked::layout::first_link_in_seed(seed);
    if (link)
        status.problems.push_back({StoreProblem::Kind::Linked, link->string(), {}});
    for (const fs::path& path : {seed, root / "agents", root / "projects", root / ".locks"}) {
        StoreProblem::Kind why{};
        if ((path != seed || !link) && !is_directory_or_missing(path, why))
            status.problems.push_back({why, path.string(), {}});
    }
    return link.has_value();
}

// Where the name of a folder a repair set beside a worktree (<name>.repair-*,
// <name>.kept-*) ends the worktree's name.
std::optional<std::size_t> set_aside_of(const std::string& entry) {
    for (std::string_view infix : {common::tracked::layout::REPAIR_INFIX, common::tracked::layout::KEPT_INFIX})
        if (auto at = entry.find(infix);
            at != std::string::npos && common::core::id_validate::validate_id_chars(entry.substr(0, at)))
            return at;
    return std::nullopt;
}

// Whether the folder holds anything but a .git.
bool holds_files(const fs::path& dir) {
    auto entries = common::core::no_follow::list_dir(dir);
    return entries && std::any_of(entries->begin(), entries->end(), [](const auto& e) { return e.name != ".git"; });
}

// Every folder under agents/ and projects/ that is not an attached worktree
// of its branch, and every repair left unfinished there, in name order.
void find_broken(TrackedStatus& status, const fs::path& root) {
    for (auto [scope, word] : {std::pair{WorktreeScope::Agent, "agents"}, std::pair{WorktreeScope::Project, "projects"}}) {
        auto entries = common::core::no_follow::list_dir(root / word);
        if (!entries)
            continue;
        std::vector<std::string> names;
        for (const auto& entry : *entries)
            if (common::core::id_validate::validate_id_chars(entry.name))
                names.push_back(entry.name);
            else if (auto at = set_aside_of(entry.name); at && entry.kind == common::core::no_follow::Kind::Dir)
                names.push_back(entry.name.substr(0, *at));
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto& name : names) {
            const bool agent = scope == WorktreeScope::Agent;
            std::string branch = agent ? common::core::kivery::agent_branch_name(name)
                                       : common::core::kivery::project_branch_name(name);
            const fs::path path = root / word / name;
            auto left = common::tracked::layout::repairs_left(path);
            for (const auto& kept : left) {
                std::vector<std::string> files_at;
                for (const fs::path& at : {kept, path})
                    if (holds_files(at))
                        files_at.push_back(at.string());
                status.unfinished.push_back({scope, name, branch, path.string(), kept.string(), std::move(files_at)});
            }
            for (const auto& kept : common::tracked::layout::kept_aside(path))
                status.kept_aside.push_back({scope, name, path.string(), kept.string()});
            struct stat st{};
            if (!left.empty() && ::lstat(path.c_str(), &st) != 0)
                continue;  // set aside whole: its unfinished row says where
            if (auto fault = common::tracked::layout::worktree_fault(path, branch))
                status.broken.push_back({scope, name, std::move(branch), path.string(), std::move(*fault)});
        }
    }
}

// Whether git's listed `path` is the store's own folder of the name.
bool is_store_folder(const fs::path& root, WorktreeScope scope, const std::string& name, const std::string& path) {
    const fs::path own = root / (scope == WorktreeScope::Agent ? "agents" : "projects") / name;
    std::error_code ea, eb;
    const fs::path a = fs::weakly_canonical(own, ea), b = fs::weakly_canonical(path, eb);
    return !ea && !eb && a == b;
}

bool is_broken(const TrackedStatus& status, WorktreeScope scope, const std::string& name) {
    return std::any_of(status.broken.begin(), status.broken.end(),
                       [&](const BrokenWorktree& b) { return b.scope == scope && b.name == name; });
}

void add_orphan(TrackedStatus& status, std::string name) {
    if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end())
        status.orphans.push_back(std::move(name));
}

}  // namespace

TrackedStatus doctor_status() {
    TrackedStatus status;
    auto probe = ask({"--version"});
    if (!probe && probe.error().kind == git::GitError::Kind::SpawnFailed) {
        status.git_missing = true;
        return status;
    }
    const fs::path seed = common::core::kivery::seed_path();
    const fs::path root = common::core::kivery::tracked_root();
    const bool linked = check_paths(status, seed, root);
    find_broken(status, root);
    std::error_code ec;
    // Nothing is asked of git through a link, nor of a seed that isn't there.
    if (linked || !fs::exists(seed / "HEAD", ec))
        return status;
    status.seed_initialized = true;
    status.empty_tree_missing = common::tracked::layout::empty_tree_missing(seed);
    const std::string seed_text = seed.string();

    // Orphans from the files alone, where git could not be asked.
    auto orphans_from_files = [&] {
        for (auto& name : common::tracked::layout::stale_worktree_entries(seed))
            add_orphan(status, std::move(name));
    };
    if (!probe) {
        status.problems.push_back({StoreProblem::Kind::GitDidNotAnswer, seed_text, probe.error().one_line()});
        orphans_from_files();
        return status;
    }

    auto listing = ask({"-C", seed_text, "worktree", "list", "--porcelain"});
    if (!listing)
        status.problems.push_back({StoreProblem::Kind::ListFailed, seed_text, listing.error().one_line()});
    for (const auto& entry : parse_worktree_porcelain(listing.value_or(std::string()))) {
        if (entry.bare) {
            status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean(), {}});
        } else if (entry.prunable) {
            std::string name = fs::path(entry.path).filename().string();
            if (!name.empty())
                add_orphan(status, std::move(name));
        } else if (entry.branch) {
            auto mapped = reverse_map_branch(*entry.branch);
            // A broken folder has its own row; an entry naming a folder that
            // is not this store's (a copied seed's) is not asked about.
            if (!mapped || is_broken(status, mapped->first, mapped->second) ||
                !is_store_folder(root, mapped->first, mapped->second, entry.path))
                continue;
            WorktreeRow row{mapped->first, mapped->second,
                            entry.branch->substr(std::string_view("refs/heads/").size()), WorktreeState::clean(), {}};
            read_state(row, entry.path);
            status.rows.push_back(std::move(row));
        }
    }
    auto dry = ask({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"});
    if (!dry)
        status.problems.push_back({StoreProblem::Kind::OrphanQueryFailed, seed_text, dry.error().one_line()});
    if (!listing || !dry)
        orphans_from_files();
    for (auto& name : parse_prune_orphans(dry.value_or(std::string())))
        add_orphan(status, std::move(name));
    return status;
}

std::vector<git::GitLock> git_locks() {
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
    std::vector<git::GitLock> locks;
    for (const auto& tree : trees)
        for (auto& lock : git::tracked_locks(tree))
            if (std::none_of(locks.begin(), locks.end(), [&](const auto& l) { return l.lock == lock.lock; }))
                locks.push_back(std::move(lock));
    return locks;
}

}  // namespace common::tracked::doctor
