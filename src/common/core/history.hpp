#pragma once
// History lists (machines and projects an agent or perch was seen on), kept
// as generic JSON so legacy or mixed shapes can be repaired instead of rejected.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace common::core::history {

// Upserts the entry named `name`: refreshes `last_seen` (and `branch` when one is
// given) of the first object with that name, else appends a new entry. Non-object
// elements are passed over. Always returns true; compare copies to detect change.
bool append_history_entry(nlohmann::ordered_json& list, const std::string& name,
                          const std::optional<std::string>& branch, const std::string& now);

// The project flavour of append_history_entry: every entry it creates or refreshes
// carries a `branch` key ("" when no branch is given), so typed readers that need
// all four keys can read the list.
bool append_project_history_entry(nlohmann::ordered_json& list, const std::string& name,
                                  const std::optional<std::string>& branch, const std::string& now);

// Turns legacy bare-name strings into entry objects (branch ""), dropping strings
// whose name an object entry (or an earlier string) already holds. Idempotent.
void normalize_legacy_strings_to_objects(nlohmann::ordered_json& list, const std::string& now);

}  // namespace common::core::history
