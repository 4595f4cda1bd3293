#pragma once
// One git commit per durable change of an agent's tracked files.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "common/tracked/stamp.hpp"

namespace common::tracked::commit {

using common::tracked::error::TrackedResult;
using common::tracked::stamp::TrailerScope;

// Stages exactly `files` (relative to `worktree`) and commits them with the stamp
// trailers of the current directory under the fixed committer identity.
TrackedResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   const std::string& subject, TrailerScope scope,
                                   std::chrono::milliseconds timeout);
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      const std::string& subject,
                                                      std::chrono::milliseconds timeout);
TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         const std::string& subject);

}  // namespace common::tracked::commit
