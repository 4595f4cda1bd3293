#include "common/tracked/git.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/tracked/text.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace common::tracked::git {

using common::core::text::lossy_utf8;
using common::core::text::trim_ws;

// ---- running git ---------------------------------------------------------------

std::string GitError::message() const {
    switch (kind) {
        case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
        case Kind::TimedOut: return "git: timed out";
        case Kind::NonZero: return fmt::format("git: nonzero exit: {}", trim_ws(detail));
        case Kind::Io: return fmt::format("git: io error: {}", detail);
    }
    return "git: spawn failed (binary missing?)";
}

std::string GitError::one_line() const { return common::tracked::text::first_and_last_line(message()); }

common::core::spawn::EnvList git_environment() {
    static constexpr std::string_view dropped[] = {
        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX",
        "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME",
        "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
        "GIT_EXTERNAL_DIFF", "GIT_PAGER", "LC_ALL", "GIT_TERMINAL_PROMPT",
    };
    common::core::spawn::EnvList env;
    for (auto& [k, v] : common::core::spawn::current_environment()) {
        bool drop = k.starts_with("GIT_CONFIG_KEY_") || k.starts_with("GIT_CONFIG_VALUE_");
        for (auto d : dropped) drop = drop || k == d;
        if (!drop) env.emplace_back(std::move(k), std::move(v));
    }
    env.emplace_back("LC_ALL", "C");
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    return env;
}

namespace {

// The directory a run works in: the value of its first "-C".
std::optional<fs::path> run_dir(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-C")
            return fs::path(args[i + 1]);
    return std::nullopt;
}

// Where git keeps the index of the tree at `dir`: its .git directory, the
// directory its .git file names (a linked worktree), or `dir` itself (bare).
std::optional<fs::path> git_dir_of(const fs::path& dir) {
    std::error_code ec;
    const fs::path dot = dir / ".git";
    const auto st = fs::symlink_status(dot, ec);
    if (fs::is_directory(st))
        return dot;
    if (fs::is_regular_file(st)) {
        auto text = common::core::files::read_file(dot);
        if (!text)
            return std::nullopt;
        auto line = trim_ws(*text);
        if (!line.starts_with("gitdir:"))
            return std::nullopt;
        fs::path target(std::string(trim_ws(line.substr(7))));
        return target.is_absolute() ? target : dir / target;
    }
    if (fs::exists(dir / "HEAD", ec))
        return dir;
    return std::nullopt;
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// True while a git process of ours works in `dir` or in its git directory.
bool git_at_work_in(const fs::path& dir, const fs::path& git_dir) {
    std::error_code ec;
    const fs::path tree = fs::weakly_canonical(dir, ec);
    const fs::path store = fs::weakly_canonical(git_dir, ec);
    for (auto pid : platform::process::own_processes()) {
        if (pid == platform::process::current_pid())
            continue;
        auto entry = platform::process::read_entry(pid);
        if (!entry || !entry->name.starts_with("git"))
            continue;
        if (auto cwd = platform::process::read_cwd(pid); cwd && (inside(*cwd, tree) || inside(*cwd, store)))
            return true;
    }
    return false;
}

// The git command of a run: its first argument past the global options.
std::string_view subcommand(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-C" || args[i] == "-c") {
            ++i;
            continue;
        }
        if (!args[i].starts_with("-"))
            return args[i];
    }
    return {};
}

// Commands of ours that write the index and so hold its lock while they run.
bool takes_index_lock(std::string_view command) {
    static constexpr std::string_view writers[] = {"add", "commit", "worktree", "reset", "rm", "mv",
                                                   "checkout", "read-tree", "update-index"};
    return std::find(std::begin(writers), std::end(writers), command) != std::end(writers);
}

// A git killed at its time limit leaves its locks behind, and every later
// git that needs them fails. They go only where they can be ours: after a
// command that takes them, inside the tracked store, and while no other git
// works there. A probe of the user's own project never removes anything of it.
void clear_locks_of_killed_run(const std::vector<std::string>& args) {
    if (!takes_index_lock(subcommand(args)))
        return;
    if (const auto dir = run_dir(args))
        (void)remove_stale_locks(*dir);
}

common::core::spawn::ChildSpec git_spec(const std::vector<std::string>& args) {
    common::core::spawn::ChildSpec spec;
    spec.program = "git";
    // Hooks, signing, signature checks, fsmonitor and pagers come from the
    // user's or a repository's config: each runs a program of theirs, and can
    // fail or hang a commit or a probe; none of them belongs in our runs.
    // Automatic maintenance after a commit would start more git processes on
    // a store we keep small anyway.
    spec.args = {"--no-pager",
                 "-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false",
                 "-c", "tag.gpgSign=false",        "-c", "log.showSignature=false",
                 "-c", "core.fsmonitor=false",     "-c", "gc.auto=0",
                 "-c", "maintenance.auto=false"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = git_environment();
    return spec;
}

std::vector<std::string> in_dir(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// One git run: standard output trimmed (any bytes), or why it failed (with
// git's standard error when `keep_stderr`). A time-out wins over any exit.
std::expected<std::string, GitError> run(const std::vector<std::string>& args,
                                         std::optional<std::string_view> stdin_bytes,
                                         std::chrono::milliseconds limit, bool keep_stderr) {
    auto spec = git_spec(args);
    spec.capture_stderr = keep_stderr;
    if (stdin_bytes) spec.input = std::string(*stdin_bytes);
    spec.time_limit = limit;
    auto ran = common::core::spawn::spawn_capture_no_inherit(spec);
    if (!ran) {
        if (ran.error().what == common::core::spawn::ChildFailure::Io)
            return std::unexpected(GitError{GitError::Kind::Io, std::strerror(ran.error().err)});
        return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
    }
    if (ran->timed_out) {
        clear_locks_of_killed_run(args);
        return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
    }
    if (ran->exit_code != 0) {
        std::string said = lossy_utf8(ran->stderr);
        // A git killed by a signal says nothing of its own.
        if (ran->exit_code < 0 && trim_ws(said).empty())
            said = "git was ended by a signal\n";
        return std::unexpected(GitError{GitError::Kind::NonZero, std::move(said)});
    }
    return std::string(trim_ws(ran->stdout));
}

// Quiet run: stdout only, trimmed; nothing on any failure, nor on invalid
// UTF-8 unless `any_bytes`.
std::optional<std::string> quiet(const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, bool any_bytes = false) {
    auto out = run(args, std::nullopt, limit, false);
    if (!out) return std::nullopt;
    if (!any_bytes && !utf8::is_valid(out->begin(), out->end())) return std::nullopt;
    return std::move(*out);
}

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& out) {
    if (!out || out->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(out->data(), out->data() + out->size(), n);
    if (ec != std::errc() || ptr != out->data() + out->size()) return std::nullopt;
    return n;
}

fs::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

}  // namespace

std::vector<GitLock> tracked_locks(const fs::path& dir) {
    std::error_code ec;
    const fs::path store = common::core::kivery::tracked_root().lexically_normal();
    const fs::path real_store = fs::weakly_canonical(store, ec);
    std::vector<GitLock> locks;
    // A lock is named, never resolved: a link planted as one is the lock (git
    // can't take one while it is there), and its target, perhaps another file
    // of the store, is nothing of ours to remove.
    auto add = [&](const fs::path& git_dir, const fs::path& name) {
        const fs::path lock = (git_dir / name).lexically_normal();
        if (!inside(lock, store) && (ec || !inside(lock, real_store)))
            return;
        struct stat st{};
        if (::lstat(lock.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            locks.push_back({dir, git_dir, lock});
    };
    if (const auto git_dir = git_dir_of(dir)) {
        add(*git_dir, "index.lock");
        add(*git_dir, "HEAD.lock");
    }
    // A commit moves the branch in the seed, under the ref's own lock.
    fs::path tree = dir.lexically_normal();
    if (tree.filename().empty())
        tree = tree.parent_path();
    const std::string name = tree.filename().string();
    if (common::core::id_validate::validate_id_chars(name)) {
        std::optional<std::string> branch;
        if (tree.parent_path() == store / "agents")
            branch = common::core::kivery::agent_branch_name(name);
        else if (tree.parent_path() == store / "projects")
            branch = common::core::kivery::project_branch_name(name);
        if (branch)
            add(store / "seed", fs::path("refs") / "heads" / (*branch + ".lock"));
    }
    return locks;
}

bool git_works_at(const GitLock& lock) {
    // An index is its own tree's; HEAD and branch locks any git of the shared
    // repository takes (gc packs every ref, a reflog expiry walks every HEAD),
    // wherever in the store it runs.
    if (lock.lock.filename() == "index.lock")
        return git_at_work_in(lock.dir, lock.git_dir);
    const fs::path store = common::core::kivery::tracked_root();
    return git_at_work_in(store, store);
}

bool remove_stale_lock(const GitLock& lock) {
    if (git_works_at(lock))
        return false;
    // As itself, in a git directory reached without following a link.
    return !common::core::no_follow::remove_entry(lock.lock);
}

std::vector<fs::path> remove_stale_locks(const fs::path& dir) {
    std::vector<fs::path> removed;
    for (const auto& lock : tracked_locks(dir))
        if (remove_stale_lock(lock))
            removed.push_back(lock.lock);
    return removed;
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string_view> stdin_bytes,
                                             std::chrono::milliseconds timeout) {
    auto out = run(args, stdin_bytes, timeout, true);
    if (!out) return std::unexpected(std::move(out.error()));
    return lossy_utf8(*out);
}

std::expected<std::string, GitError> probe_in_dir(const fs::path& dir, const std::vector<std::string>& args) {
    return run(in_dir(dir, args), std::nullopt, PROBE_TIMEOUT, true);
}

std::optional<std::string> git_in_dir(const fs::path& dir, const std::vector<std::string>& args) {
    return quiet(in_dir(dir, args), PROBE_TIMEOUT);
}

std::optional<std::string> git_in_dir_bytes(const fs::path& dir, const std::vector<std::string>& args) {
    return quiet(in_dir(dir, args), PROBE_TIMEOUT, true);
}

std::string head_branch_or_empty(const fs::path& dir) {
    return quiet({"-C", lossy_utf8(dir.string()), "symbolic-ref", "--short", "-q", "HEAD"}, PROBE_TIMEOUT)
        .value_or("");
}

bool is_commit_id(std::string_view sha) {
    if (sha.size() < 4 || sha.size() > 64) return false;
    for (char c : sha) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::uint64_t> commits_since_in(const fs::path& dir, std::string_view sha) {
    if (!is_commit_id(sha)) return std::nullopt;
    return parse_count(git_in_dir(dir, {"rev-list", "--count", std::string(sha) + "..HEAD"}));
}

std::optional<std::uint64_t> commits_since(std::string_view sha) {
    return commits_since_in(current_dir_or_dot(), sha);
}

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& dir) {
    return parse_count(git_in_dir(dir, {"rev-list", "--count", "HEAD..@{upstream}"}));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir_or_dot()); }

std::string hostname() {
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name) {
        std::string_view v(name);
        if (utf8::is_valid(v.begin(), v.end())) return std::string(v);
    }
    // The kernel's name, as the `hostname` command prints it, without a child.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) {
        auto name = std::string(trim_ws(lossy_utf8(buf)));
        if (!name.empty()) return name;
    }
    return "unknown";
}

}  // namespace common::tracked::git
