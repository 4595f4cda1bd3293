#pragma once
// Shared records: the perch record `info.json` (InfoJson with PidValue and
// PerchState), the tracked agent record with its history entries, their compact
// JSON writers and strict readers, and the process helpers that read them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace common::core::types {

// Generic JSON value; objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (whitespace around it allowed, nothing else).
// Unlike nlohmann's own parser this rejects an object that names a key twice,
// at any depth, with "duplicate field `<key>`".
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// The strict reader of the small records other modules keep: parse_json_strict,
// then an object holding every key of `required` (other keys are left to the
// caller). Its fields are then read with the typed field readers below.
std::expected<Json, std::string> parse_object_with(std::string_view text,
                                                   std::initializer_list<std::string_view> required);
// A text; a JSON integer (no fraction, no exponent) in the range of the type.
std::expected<std::string, std::string> text_field(const Json& value);
std::expected<std::uint32_t, std::string> u32_field(const Json& value);
std::expected<std::int64_t, std::string> i64_field(const Json& value);

// Compact JSON text (no blanks, no line breaks); invalid UTF-8 in texts is
// replaced rather than thrown on.
std::string dump_compact(const Json& value);

// ---- Perch record -----------------------------------------------------------

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// Stored (lower-case) name, e.g. "capsule".
std::string_view state_name(PerchState s);
// Diagnostic name, e.g. "Capsule".
std::string_view state_debug_name(PerchState s);
// The state whose stored name is exactly `name` (case-sensitive).
std::optional<PerchState> state_from_name(std::string_view name);

// A process id (JSON number) or a text marker (JSON string, "BUSY" when the
// listener has closed). Readers go by the form, never by the marker's text.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue Numeric(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue Marker(std::string text) { return PidValue{std::move(text)}; }

    std::optional<std::uint32_t> numeric() const;
    // Null when numeric.
    const std::string* marker() const { return std::get_if<std::string>(&value); }

    bool operator==(const PidValue&) const = default;
};

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;
    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;
    bool operator==(const MachineHistoryEntry&) const = default;
};

struct InfoJson {
    std::string zor_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;

    // The record of a new perch: `started` is format_timestamp() now, `pid`
    // numeric, parent_id/agent_id absent, no project history.
    static InfoJson make(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                         PerchState state, std::optional<std::uint32_t> parent_pid,
                         std::optional<std::string> cwd);

    bool operator==(const InfoJson&) const = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;
    bool operator==(const TrackedAgentInfo&) const = default;
};

// Compact JSON, keys in field order, absent optionals left out (the tracked
// record always writes both history lists).
std::string to_json(const InfoJson& info);
std::string to_json(const TrackedAgentInfo& info);
std::string to_json(const MachineHistoryEntry& entry);
std::string to_json(const ProjectHistoryEntry& entry);
// The same content as generic values, for keepers that edit stored objects.
Json to_value(const MachineHistoryEntry& entry);
Json to_value(const ProjectHistoryEntry& entry);

// Strict typed readers: unknown keys skipped, own keys given twice or missing
// required keys rejected, whole record rejected on any error.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);
// The one reader of a perch record file (usually kivery::info_file(id)):
// "cannot read <path>" when the file can't be read, else parse_info_json's verdict.
std::expected<InfoJson, std::string> read_info_json(const std::filesystem::path& file);
std::expected<TrackedAgentInfo, std::string> parse_tracked_agent_info(std::string_view text);
std::expected<MachineHistoryEntry, std::string> parse_machine_history_entry(std::string_view text);
std::expected<ProjectHistoryEntry, std::string> parse_project_history_entry(std::string_view text);
// Same rules for a value already parsed (its duplicate keys are already lost).
std::expected<ProjectHistoryEntry, std::string> project_history_entry_from_value(const Json& value);

// ---- Process helpers ----------------------------------------------------------

// True when `pid` names a live process (one we may not signal counts as alive).
// 0 and ids beyond the positive pid_t range are never alive.
bool is_process_alive(std::uint32_t pid);

// The coding-agent CLI above this process: the first of up to 10 ancestors
// whose name starts with "claude" (any case), else the plain parent.
std::optional<std::uint32_t> get_parent_pid();

// One process as the ancestor walk sees it: parent id and executable name.
using ProcessEntry = platform::process::ProcessEntry;

// The walk itself over any process lookup (tests pass a table).
template <typename Lookup>
std::optional<std::uint32_t> find_agent_ancestor(std::uint32_t start, Lookup&& lookup);

// Numeric `pid` / `parent_pid` of `<perch>/info.json`; absent when the file is
// missing or does not read, or when `pid` is a text marker.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch);

// Kills the process (SIGKILL); no effect when it is gone, not ours, or the id
// is 0 or out of range.
void terminate_pid(std::uint32_t pid);

// ---- template definitions -----------------------------------------------------

bool name_starts_with_claude(std::string_view name);

template <typename Lookup>
std::optional<std::uint32_t> find_agent_ancestor(std::uint32_t start, Lookup&& lookup) {
    std::vector<std::uint32_t> visited;
    std::optional<std::uint32_t> immediate;
    std::uint32_t current = start;
    for (int i = 0; i < 10; ++i) {
        for (auto v : visited)
            if (v == current)
                return immediate;
        visited.push_back(current);
        std::optional<ProcessEntry> entry = lookup(current);
        if (!entry || entry->parent == 0)
            break;
        std::uint32_t parent = entry->parent;
        if (!immediate)
            immediate = parent;
        std::optional<ProcessEntry> up = lookup(parent);
        if (up && name_starts_with_claude(up->name))
            return parent;
        current = parent;
    }
    return immediate;
}

}  // namespace common::core::types
