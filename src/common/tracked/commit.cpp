// One git commit per durable change of an agent's tracked files.
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;
namespace git = common::tracked::git;

namespace common::tracked::commit {

using common::tracked::store::PROBE_TIMEOUT;
using common::tracked::store::TRACKED_COMMITTER_EMAIL;
using common::tracked::store::TRACKED_COMMITTER_NAME;
using common::tracked::store::ensure_agent_worktree;
using common::tracked::store::tracked_error_from_git;

namespace {

// Commits what is staged.
TrackedResult<void> commit_staged(const std::string& dir, const std::string& subject, TrailerScope scope,
                                  std::chrono::milliseconds timeout, const std::optional<Stamp>& stamp) {
    // The message is the subject, a blank line, then the trailer block; when no stamp is passed, a
    // fresh one is taken here, which probes the current directory.
    const std::string message =
        subject + "\n\n" + common::tracked::stamp::commit_trailers(stamp ? *stamp : common::tracked::stamp::stamp(), scope);
    // Each -c sets the identity for this one command only, so the worktree's own config is left as
    // it is; --no-verify keeps the repository's hooks from running.
    auto committed = git::run_git({"-C", dir, "-c", "user.name=" + std::string(TRACKED_COMMITTER_NAME), "-c",
                                   "user.email=" + std::string(TRACKED_COMMITTER_EMAIL), "commit", "--no-verify",
                                   "--allow-empty-message", "-m", message},
                                  std::nullopt, timeout);
    // Any failed commit, whatever git's reason, comes back as the store's error rather than git's.
    if (!committed)
        return std::unexpected(tracked_error_from_git(committed.error()));
    return {};
}

}  // namespace

TrackedResult<void> commit_payload(const fs::path& worktree, const std::vector<std::string>& files,
                                   const std::string& subject, TrailerScope scope, std::chrono::milliseconds timeout,
                                   const std::optional<Stamp>& stamp) {
    const std::string dir = worktree.string();
    // One add for every file; "--" keeps a name that starts with a dash from reading as an option.
    std::vector<std::string> add{"-C", dir, "add", "--"};
    // The names follow "--" as given, so git reads each relative to `dir`.
    add.insert(add.end(), files.begin(), files.end());
    if (auto added = git::run_git(add, std::nullopt, timeout); !added)
        return std::unexpected(tracked_error_from_git(added.error()));
    // Reached only when the add succeeded, so a path git refused never leads to a commit of the
    // rest.
    return commit_staged(dir, subject, scope, timeout, stamp);
}

TrackedResult<void> commit_everything(const fs::path& worktree, const std::string& subject, TrailerScope scope,
                                      std::chrono::milliseconds timeout, const std::vector<std::string>& leave_out) {
    const std::string dir = worktree.string();
    // "--" and "." stage the whole tree; the excludes below are pathspecs that take their names
    // back out of it.
    std::vector<std::string> add{"-C", dir, "add", "--force", "--all", "--", "."};
    // ":(top,literal,exclude)" reads the name from the worktree's top, takes any wildcard in it as
    // a plain character and drops it from what "." matches: leave_out {"notes"} stages everything
    // but the top-level notes.
    for (const auto& name : leave_out)
        add.push_back(":(top,literal,exclude)" + name);
    if (auto added = git::run_git(add, std::nullopt, timeout); !added)
        return std::unexpected(tracked_error_from_git(added.error()));
    // Exit 0: the index is HEAD's, nothing to commit; 1: there is.
    auto same = git::run_git({"-C", dir, "diff", "--cached", "--quiet"}, std::nullopt, timeout);
    // A call with nothing new since the last commit thus succeeds and makes no commit.
    if (same)
        return {};
    // A spawn failure or timeout is a real error; only a nonzero exit is taken to mean staged
    // changes.
    if (same.error().kind != git::GitError::Kind::NonZero)
        return std::unexpected(tracked_error_from_git(same.error()));
    // No stamp is passed, so the trailers come from a fresh stamp of the current directory.
    return commit_staged(dir, subject, scope, timeout, std::nullopt);
}

std::optional<std::string> path_add_refused(std::string_view git_error) {
    // git names the path between quotes and ends each message with a line
    // feed; a path may hold either, so each form is cut at its own ending.
    struct Form {
        std::string_view before, after;
    };
    for (const Form form : {Form{"error: unable to add '", "' to index\n"},
                            Form{"error: '", "' does not have a commit checked out\n"},
                            Form{"error: unable to index file '", "'\n"}}) {
        // Every occurrence of the opening is tried in turn, so one met inside an earlier path or
        // mid-line does not end the search.
        for (std::size_t at = git_error.find(form.before); at != std::string_view::npos;
             at = git_error.find(form.before, at + 1)) {
            // Only at the start of one of git's lines.
            if (at != 0 && git_error[at - 1] != '\n')
                continue;
            const std::size_t from = at + form.before.size();
            const std::size_t end = git_error.find(form.after, from);
            // An opening with no closing after it, or with nothing between the two, is skipped.
            if (end == std::string_view::npos || end == from)
                continue;
            std::string path(git_error.substr(from, end - from));
            // Trailing slashes are cut down to one character: "vendor/lib/" gives "vendor/lib",
            // while "/" stays "/".
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            // Forms are tried in list order, so an "unable to add" line is returned before a match
            // of either later form.
            return path;
        }
    }
    return std::nullopt;
}

TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      const std::string& subject, std::chrono::milliseconds timeout,
                                                      const std::optional<Stamp>& stamp) {
    // The worktree is created or reattached first; if that fails, nothing is staged.
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt)
        return std::unexpected(wt.error());
    return commit_payload(*wt, files, subject, TrailerScope::Agent, timeout, stamp);
}

TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         const std::string& subject, const std::optional<Stamp>& stamp) {
    // The add and the commit both run under the short PROBE_TIMEOUT.
    return commit_agent_payload_with_timeout(agent_id, files, subject, PROBE_TIMEOUT, stamp);
}

}  // namespace common::tracked::commit
