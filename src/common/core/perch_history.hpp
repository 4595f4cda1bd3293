#pragma once
// The project history of a perch record (info.json in the perch directory):
// which repositories the agent behind the perch has worked in.

#include <optional>
#include <string>
#include <vector>

#include "common/core/time.hpp"

namespace common::core::perch_history {

// Records `names` with `branch` in the perch's project_history, every entry
// it makes or touches stamped `now`; rewrites the record only when the list
// changed. New entries always carry a branch ("" when none is given) so the
// typed perch record reads them. True only when the record was rewritten.
bool append_project_history(const std::string& agent_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch,
                            const std::string& now = common::core::time::now_iso_utc());

// Whether the perch's project_history holds `name` (legacy text or entry object).
bool perch_has_repo_history(const std::string& agent_id, const std::string& name);
// Whether it holds any of `names` (false for none).
bool perch_has_any_repo_history(const std::string& agent_id, const std::vector<std::string>& names);

}  // namespace common::core::perch_history
