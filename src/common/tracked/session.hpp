#pragma once
// sessions.log in an agent's tracked worktree: one compact JSON row per
// (session, trigger), sealed into a commit once per wrapper generation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"

namespace common::tracked::session {

using common::tracked::error::TrackedResult;

inline constexpr std::string_view SESSIONS_LOG = "sessions.log";

struct SessionEntry {
    std::string ts;            // now_iso_utc of the latest append of this pair
    std::string session_uuid;  // as the caller gives it
    std::string trigger;       // boot | pulse | commune | signoff
    friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// Exactly "boot", "pulse", "commune" or "signoff".
bool validate_trigger(std::string_view trigger);

// One row: compact JSON {"ts","session_uuid","trigger"} and a line feed.
std::string compose_session_line(const std::string& ts, const std::string& session_uuid,
                                 const std::string& trigger);

// Rows in file order; lines that do not read (bad JSON, missing or repeated
// key, non-string value) are dropped silently.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// Upserts the row of (session_uuid, trigger) with a fresh time; no commit.
TrackedResult<void> append_session_entry(const std::string& agent_id, const std::string& session_uuid,
                                         const std::string& trigger);

// Commits a non-empty log as "sessions: <id> seal gen <gen>" and empties it.
// Succeeds without a commit when there is nothing to seal.
TrackedResult<void> seal_and_rotate(const std::string& agent_id, std::uint32_t generation);

}  // namespace common::tracked::session
