#pragma once
// The working directory's roster of agents that have been live there:
// `.claude/LIVE_AGENT_IDS.json`. Reading never fails; a bump writes under
// the lock or not at all, and keeps a roster that does not read aside.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace live::agent_ids {

struct AgentEntry {
    std::string id;
    std::string last_active;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
};

struct AgentIdsState {
    std::uint32_t version = 2;  // as read; the writer always writes 2
    std::vector<AgentEntry> ids;
    std::string last_used;
};

enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

// ".claude/LIVE_AGENT_IDS.json", relative to the working directory.
std::filesystem::path global_path();

// The roster at `path`; a missing, unreadable or malformed file reads as an
// empty version-2 roster (all but a missing one also print one "[agent_ids]"
// line on standard error). Entries whose identifier fails the identifier rule are
// dropped: the file may come from a cloned repository.
AgentIdsState read_from(const std::filesystem::path& path);
AgentIdsState read_global();

// Parses roster text; `fallback_time` is the last-active time of entries that
// carry none. Returns nullopt (with `error` set) when the text is not JSON.
std::optional<AgentIdsState> parse_roster(std::string_view text, const std::string& fallback_time,
                                          std::string* error = nullptr);
// The version-2 file text: pretty-printed, 2-space indent, no final newline.
std::string render_roster(const AgentIdsState& state);

std::expected<void, std::error_code> write_to(const std::filesystem::path& path, const AgentIdsState& state);

// How long a bump waits for another writer's lock before it gives up.
inline constexpr std::chrono::milliseconds ROSTER_LOCK_PATIENCE{10000};

// Why a bump wrote nothing, for the caller's one warning line.
struct BumpRefusal {
    std::string message;
    // The update was meant and did not land: the lock was not had (another
    // writer held it past the patience), or the roster could not be written
    // (a read-only .claude, a full disk). False for a roster left alone on
    // purpose (a linked .claude).
    bool failed = false;
};

// Refreshes (or appends) the entry of `id`; Start and Revive also set last_used.
// The read, the change and the write hold the lock of the roster's directory,
// so bumps at once from several processes all land; a lock not had within
// ROSTER_LOCK_PATIENCE writes nothing and says so. A roster whose directory
// is a symbolic link (a cloned repository may carry one) is left alone. A
// roster that exists but does not read (not JSON, not UTF-8, unreadable) is
// moved aside as "<name>.unreadable-<stamp>", with one "WARNING:" line on
// standard error, before a fresh one is written; one that can't be moved
// aside is left alone, as one that could not be written.
std::expected<void, BumpRefusal> bump_at(const std::filesystem::path& path, const std::string& id, BumpKind kind);
std::expected<void, BumpRefusal> bump(const std::string& id, BumpKind kind);

// The file's modification time in UTC; the Unix epoch when it can't be read.
std::string file_mtime_iso(const std::filesystem::path& path);

}  // namespace live::agent_ids
