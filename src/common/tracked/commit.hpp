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
// Stages everything in `worktree`, files a .gitignore there would leave out
// included (`add --force --all`), and commits it as commit_payload does; a
// tree with nothing to commit succeeds without a commit.
TrackedResult<void> commit_everything(const std::filesystem::path& worktree, const std::string& subject,
                                      TrailerScope scope, std::chrono::milliseconds timeout);
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      const std::string& subject,
                                                      std::chrono::milliseconds timeout,
                                                      const std::optional<Stamp>& stamp = {});
TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         const std::string& subject, const std::optional<Stamp>& stamp = {});

}  // namespace common::tracked::commit
