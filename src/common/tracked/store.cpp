// Seed repository and worktrees of the tracked store.
#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/store.hpp"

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

// Whether `git worktree prune` would find anything: an administrative entry
// without a readable gitdir file, or one whose worktree folder is gone. Checked
// in-process so the common case (nothing stale) starts no git at all.
bool has_stale_worktree_entry(const fs::path& seed) {
    const fs::path worktrees = seed / "worktrees";
    // Never walked through a link: a linked `worktrees` asks for no prune.
    auto entries = common::core::no_follow::list_dir(worktrees);
    if (!entries)
        return false;  // no worktrees yet (or unreadable: let later git work report it)
    std::error_code ec;
    for (const auto& entry : *entries) {
        const fs::path admin = worktrees / entry.name;
        auto gitdir = common::core::files::read_file(admin / "gitdir");
        if (!gitdir)
            return true;
        fs::path target = trimmed(*gitdir);
        if (target.empty())
            return true;
        if (target.is_relative())
            target = admin / target;
        if (!fs::exists(target, ec))
            return true;
    }
    return false;
}

void prune(const std::string& seed, bool always = false) {
    if (always || has_stale_worktree_entry(seed))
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
    auto tree = run_step({"-C", seed, "hash-object", "-t", "tree", "--stdin"}, std::string_view());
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

TrackedResult<fs::path> ensure_seed() {
    const fs::path seed = common::core::kivery::seed_path();
    const std::string seed_text = seed.string();
    std::error_code ec;
    // A seed whose bootstrap stopped part-way has a HEAD but no main branch; only a
    // complete seed takes the fast path, anything else finishes the bootstrap.
    if (fs::exists(seed / "HEAD", ec) && main_resolves(seed)) {
        prune(seed_text);
        (void)migrate_legacy(true);
        return seed;
    }
    if (auto made = common::core::kivery::make_private_dirs(seed))
        return std::unexpected(TrackedError::io(made));
    fs::permissions(seed, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (auto r = bootstrap_seed(seed_text); !r)
        return std::unexpected(r.error());
    (void)migrate_legacy(false);
    return seed;
}

TrackedResult<fs::path> ensure_worktree(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name))
        return std::unexpected(TrackedError::invalid_id(std::string(name)));
    auto seed = ensure_seed();
    if (!seed)
        return std::unexpected(seed.error());
    const std::string seed_text = seed->string();
    prune(seed_text);

    const bool agent = scope == TrailerScope::Agent;
    const fs::path path = agent ? common::core::kivery::agent_worktree_path(name) : common::core::kivery::project_worktree_path(name);
    // A linked worktree (or agents/ itself) would carry the commit out of the tree.
    if (auto linked = common::core::kivery::refuse_linked_in_tree(path))
        return std::unexpected(TrackedError::io(linked));
    std::error_code ec;
    if (fs::exists(path / ".git", ec))
        return path;

    const std::string branch = agent ? common::core::kivery::agent_branch_name(name) : common::core::kivery::project_branch_name(name);
    const std::string rel = std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(name);

    auto added = git::run_git({"-C", seed_text, "worktree", "add", rel, "-b", branch, "main"}, std::nullopt,
                              CREATE_TIMEOUT);
    if (added)
        return path;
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

    // The branch (or folder) survived an earlier worktree: check it out again.
    prune(seed_text, true);
    auto again = git::run_git({"-C", seed_text, "worktree", "add", rel, branch}, std::nullopt, CREATE_TIMEOUT);
    if (again)
        return path;
    switch (again.error().kind) {
    case git::GitError::Kind::TimedOut:
        return std::unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
    case git::GitError::Kind::NonZero:
        return std::unexpected(TrackedError::worktree_failed(again.error().detail));
    default:
        return std::unexpected(tracked_error_from_git(again.error()));
    }
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(TrailerScope::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
    return ensure_worktree(TrailerScope::Project, name);
}

}  // namespace common::tracked::store
