#pragma once
// The Psyche status record <home>/status/<self_id>.json: which wrapper
// generation runs a Self's Psyche, under which session name, since when.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace live::status {

struct PsycheStatus {
    std::uint32_t generation = 1;
    std::string session_name;
    std::string last_started;  // RFC 3339 with the local offset
    friend bool operator==(const PsycheStatus&, const PsycheStatus&) = default;
};

// <home>/status/<self_id>.json (creates the status directory); absent for an
// invalid Self id.
std::optional<std::filesystem::path> psyche_status_path(const std::string& self_id);

// The record when the file exists and reads strictly; absent otherwise.
std::optional<PsycheStatus> read_psyche_status(const std::string& self_id);

// The generation to seal under: the record's, or 1 without a usable record.
std::uint32_t current_generation(const std::string& self_id);

// Writes the record pretty-printed (two-space indent, no final newline),
// replacing the file whole (a failed write keeps the previous record).
// Returns the write's failure; callers warn and go on.
std::expected<void, std::error_code> write_psyche_status(const std::string& self_id, const PsycheStatus& status);

// The pretty-printed text of a record.
std::string render_psyche_status(const PsycheStatus& status);

}  // namespace live::status
