#pragma once
// `wrapper-state.json` in a Psyche's perch: the coding-agent session its
// wrapper runs, the wrapper generation and the last fresh launch. Published
// whole (temporary file, then rename) so readers see no state or a complete one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace live::wrapper::wrapper_state {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;

    bool operator==(const WrapperHandoffState&) const = default;
};

// Pretty form: five lines, 2-space indent, no newline after the closing brace.
std::expected<std::string, std::error_code> serialize_wrapper_state(const WrapperHandoffState& state);
// Any object with exactly-once `session_uuid`, `gen` (u32) and
// `last_fresh_launch_epoch` (i64); other keys ignored.
std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

// perch_dir(id)/wrapper-state.json; nullopt for an invalid identifier.
std::optional<std::filesystem::path> wrapper_state_path(std::string_view agent_id);

// Writes the state through the atomic writer: "wrapper-state.json.tmp" beside
// it, then a rename over it.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  const WrapperHandoffState& state);
// Creates the perch directory when needed; EINVAL for an invalid identifier.
std::expected<void, std::error_code> write_wrapper_state(std::string_view agent_id,
                                                         const WrapperHandoffState& state);
// Reads and removes the file (a malformed one too); nullopt when unreadable
// (the file then stays) or malformed.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);
// Reads without changing anything.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id);
// The published session uuid, when there is state and its uuid is not empty;
// the reader the live bookkeeping is given.
std::optional<std::string> published_session(std::string_view psyche_id);

}  // namespace live::wrapper::wrapper_state
