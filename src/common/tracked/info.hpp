#pragma once
// Keeping of the tracked agent record agents/<id>/info.json: machine and
// project history bumped per lifecycle trigger, and a three-value summary.

#include <optional>
#include <string>
#include <vector>

namespace common::tracked::info {

struct TrackedAgentSummary {
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    friend bool operator==(const TrackedAgentSummary&, const TrackedAgentSummary&) = default;
};

// Updates the record for one trigger ("boot", "pulse", "commune", "signoff",
// "migrate"; anything else counts as "pulse"). Writes only when a value changed;
// true exactly when it wrote. An invalid id is refused (false) before anything
// is touched. Ensures the agent's worktree first.
bool bump_tracked_agent_info(const std::string& agent_id, const std::string& trigger,
                             const std::vector<std::string>& names, const std::optional<std::string>& branch);

// The same with the time text and machine name given, so callers and tests
// control "the same second".
bool bump_tracked_agent_info_at(const std::string& agent_id, const std::string& trigger,
                                const std::vector<std::string>& names, const std::optional<std::string>& branch,
                                const std::string& now, const std::string& host);

// The summary of the typed tracked record, else one built from the perch record;
// absent when neither yields one (or the id is invalid).
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(const std::string& agent_id);

}  // namespace common::tracked::info
