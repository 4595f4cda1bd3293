#pragma once
// The pick spec: an AskUserQuestion-ready JSON object telling a session which
// live agent to launch, fork or create for the working directory's project.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace live::pick_spec {

using Json = nlohmann::ordered_json;

struct Starter {
    std::string_view name;
    std::string_view description;
};

inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

inline constexpr size_t MAX_OPTIONS = 3;
inline constexpr size_t MAX_PREFIX_LEN = 52;

// A roster entry with its last-active time in Unix seconds (0 when unparsable).
struct Candidate {
    std::string id;
    std::int64_t last_active = 0;
};

// No name: pick_spec_for_repo(); a name (an empty one too): resolve_spec(name).
Json build_spec(const std::optional<std::string>& name);
// One of prompt-new, all-live, auto, pick for the working directory's roster.
Json pick_spec_for_repo();
Json resolve_spec(std::string_view name);

Json prompt_new_spec();
Json prompt_new_spec_with_prefix(const std::optional<std::string>& prefix);
Json all_live_spec(const std::vector<Candidate>& online, std::int64_t now, const std::filesystem::path& canonical_cwd);
Json auto_spec(std::string_view id);
Json pick_offline_spec(const std::vector<Candidate>& offline, std::int64_t now);

// Most recent first, ties by identifier (bytewise).
void sort_candidates(std::vector<Candidate>& list);

std::optional<std::string> repo_prefix();
std::optional<std::string> sanitize_repo_prefix(std::string_view name);

// Whether the perch of `id` was started in `canonical_cwd` (an unreadable
// record, or one without `cwd`, counts as this repo).
bool perch_in_this_repo(std::string_view id, const std::filesystem::path& canonical_cwd);

// The working directory, canonical when possible (empty when unreadable).
std::filesystem::path canonical_cwd();

}  // namespace live::pick_spec
