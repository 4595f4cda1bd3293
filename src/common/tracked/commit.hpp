#pragma once
// One git commit per durable change of an agent's tracked files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "common/tracked/stamp.hpp"

namespace common::tracked::commit {

using common::tracked::error::TrackedResult;
using common::tracked::stamp::Stamp;
using common::tracked::stamp::TrailerScope;

// Stages exactly `files` (relative to `worktree`, one `git add`) and commits
// them under the fixed committer identity, with the trailers of `stamp`, or
// of the current directory's stamp when none is given (a caller that has
// stamped already passes its stamp and saves the probes).
TrackedResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   const std::string& subject, TrailerScope scope,
                                   std::chrono::milliseconds timeout, const std::optional<Stamp>& stamp = {});
// Stages everything in `worktree` but the names `leave_out` (of its top
// level), files a .gitignore there would leave out included (`add --force
// --all`), and commits it as commit_payload does; a tree with nothing to
// commit succeeds without a commit.
TrackedResult<void> commit_everything(const std::filesystem::path& worktree, const std::string& subject,
                                      TrailerScope scope, std::chrono::milliseconds timeout,
                                      const std::vector<std::string>& leave_out = {});

// The path, relative to the tree, that made a `git add` fail, read from its
// error output: an invalid path (a component git reads as ".git"), a
// repository of its own without a commit, a file it could not read. Nothing
// when the failure was another.
std::optional<std::string> path_add_refused(std::string_view git_error);
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      const std::string& subject,
                                                      std::chrono::milliseconds timeout,
                                                      const std::optional<Stamp>& stamp = {});
TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         const std::string& subject, const std::optional<Stamp>& stamp = {});

}  // namespace common::tracked::commit
