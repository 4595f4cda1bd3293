#pragma once
// The records zor keeps as JSON: the perch record `info.json` (InfoJson with
// PidValue and PerchState) and the tracked agent record with its history
// entries; their compact writers and strict readers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/time.hpp"

namespace common::core::records {

using Json = json::Json;

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// Stored (lower-case) name, e.g. "capsule".
std::string_view state_name(PerchState s);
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
    // The instant of `started` in UTC ("2026-01-01T08:00:00Z"): the text of
    // `started` names its zone only when it says "PST" or "PDT". Written
    // last; records of older writers lack it.
    std::optional<std::string> started_utc;

    // The record of a new perch: `started` and `started_utc` of now, `pid`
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

// Sets `started` and `started_utc` to the one instant `when` (Unix seconds).
void set_started(InfoJson& info, std::int64_t when);

// A session takes the record: it names `parent` as the session's
// coding-agent process and `when` as its start, the instant by which the
// recorded-process check tells that process from a later one of its pid.
void name_session_process(InfoJson& info, std::optional<std::uint32_t> parent, std::int64_t when);

// When the record was written, as far as it tells: `started_utc` when it
// reads and fits the `started` text, else what the `started` text allows.
std::optional<time::TimeSpan> started_span(const InfoJson& info);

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
// Same rules for a value already parsed (its duplicate keys are already lost).
std::expected<ProjectHistoryEntry, std::string> project_history_entry_from_value(const Json& value);

// Numeric `pid` / `parent_pid` of `<perch>/info.json`; absent when the file is
// missing or does not read, or when `pid` is a text marker.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch);

}  // namespace common::core::records
