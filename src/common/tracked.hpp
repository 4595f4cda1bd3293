#pragma once
// The tracked store: a bare `seed` repository under the tracked root with one
// worktree per agent (branch a-<id>) and per project (branch p-<name>), tracked
// commits of agent payloads and the migration of the older flat layout.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"
#include "common/tracked_error.hpp"
#include "common/tracked_session.hpp"

namespace common::tracked {

using common::git::TrailerScope;

// Committer identity of every tracked commit and of the seed's bootstrap commit.
inline constexpr std::string_view TRACKED_COMMITTER_NAME = "vav-edirarudu";
inline constexpr std::string_view TRACKED_COMMITTER_EMAIL = "vav-edirarudu@zor.localhost";

// Probes, prunes and live commits; seed and worktree creation and migration commits.
using common::git::PROBE_TIMEOUT;
inline constexpr std::chrono::milliseconds CREATE_TIMEOUT = common::git::SLOW_TIMEOUT;

// Maps a git failure onto the store's error; a git that cannot be started also
// prints the tracked-store warning, once per process.
TrackedError tracked_error_from_git(const common::git::GitError& err);

// Creates the seed on first use (or finishes a half-made one), prunes stale
// worktree entries and runs the legacy migration. Returns the seed path.
TrackedResult<std::filesystem::path> ensure_seed();

// Creates or re-attaches the worktree of `name` for the scope; refuses an
// invalid name before touching anything.
TrackedResult<std::filesystem::path> ensure_worktree(TrailerScope scope, std::string_view name);
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

// First line of `body`, trimmed, at most 50 characters (else 50 and "…").
std::string cap_short_50(std::string_view body);
// "<kind>: <agent> <sub>", plus " — <capped body>" when that is not empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body);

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

// Moves <id>.log, <id>.md and <id>-memformat.xml from the tracked root into
// agents/<id>/ and commits them per agent; returns how many agents were committed.
// A nested call on the same thread returns 0 at once.
TrackedResult<std::uint64_t> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the perch record when it does not exist yet.
bool synthesize_tracked_info(std::string_view agent_id);

}  // namespace common::tracked
