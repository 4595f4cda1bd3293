#pragma once
// Timed alarms: one-shot reminders an agent sets for itself. They live in
// <home>/pulses/<id>.json; the agent's listening poll fires each due alarm as
// a "TIMED PULSE" message from the agent to itself, through its own spool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::events::alarms {

struct PulseEntry {
    std::int64_t epoch = 0;  // due time, Unix seconds
    std::string message;
    // While a poll fires it: the body it spools (stored as "firing", after
    // "message"). A poll killed meanwhile leaves it, and the next drain
    // spools it only when the spool lacks it.
    std::optional<std::string> firing = std::nullopt;
    bool operator==(const PulseEntry&) const = default;
};

// "+30m", "+2h", "+1h30m", an RFC 3339 instant, or a local
// "2026-03-29T15:30:00": the due time in Unix seconds, or the error text
// (also the clock's, for a clock before 1970).
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest);
std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec);

// A body that a Windows POSIX-emulation shell rewrote into a path.
bool is_msys_mangled(std::string_view body);

// The alarm body: the joined words, else the message file, else all of `in`.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     std::istream& in);

// The stored entries (bad elements skipped) and the file's modification time.
std::pair<std::vector<PulseEntry>, std::optional<std::filesystem::file_time_type>> load_with_mtime(
    const std::filesystem::path& path);
// Replaces the file with exactly `entries` through the atomic writer and
// flushes it to the disk; failures are ignored.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// What update_alarm_file wrote, and where it moved a stored file that was
// not wholly legible (not JSON, not an array, bad elements, not UTF-8).
struct AlarmFileUpdate {
    std::vector<PulseEntry> entries;
    std::optional<std::filesystem::path> set_aside;
};

// Reads, changes and writes back the alarm file while holding an advisory
// lock on "<file>.lock", so writers in other processes don't lose each
// other's changes. A stored file that is not wholly legible is first moved
// aside (its legible entries go on), never overwritten. The error text says
// why nothing was written: no lock, a path that is no regular file, a failed
// set-aside or write.
std::expected<AlarmFileUpdate, std::string> update_alarm_file(
    const std::filesystem::path& path, const std::function<void(std::vector<PulseEntry>&)>& change);

// "WARNING: alarm file <path> was not wholly legible; kept as <aside>".
std::string set_aside_warning(const std::filesystem::path& path, const std::filesystem::path& aside);

// The earliest alarm strictly after now; none when the clock can't be read.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// Spools "TIMED PULSE (target=..; fired=..): message" into the target's own
// spool; true once it is there. A failure (of the spool or the clock) is
// reported on standard error.
bool fire_alarm(const PulseEntry& entry, const std::string& target);

// What one firing pass did: the entries not fired, in their order (still
// ahead, or due but refused by the spool, to be tried again), and those fired.
struct FiredAlarms {
    std::vector<PulseEntry> remaining;
    std::vector<PulseEntry> fired;
    std::size_t count() const { return fired.size(); }
};
// Fires every entry due now (the clock read once) with fire_alarm.
FiredAlarms fire_expired_inline(const std::vector<PulseEntry>& entries, const std::string& target);
// What fire_due_in_file left in the file, and what it did.
struct FiredInFile {
    AlarmFileUpdate file;           // the entries the file holds now
    std::size_t fired = 0;          // spooled by this drain
    std::size_t found_spooled = 0;  // spooled by a drain killed before it took them out
};
// Under the file's lock, from its read to its last write: marks each due
// alarm with its body (written to the file), spools the marked ones the
// spool does not hold yet, and takes out those that are there. A kill at any
// step leaves the alarm to the next drain, which spools it at most once. The
// error says why nothing was fired (no lock, no clock, a path that is no
// regular file, a failed write).
std::expected<FiredInFile, std::string> fire_due_in_file(const std::filesystem::path& path,
                                                         const std::string& target);
// When the in-memory list holds a due alarm: fires what the file holds due
// (fire_due_in_file) and takes the file's entries as the list. Nothing is
// read or written when the list holds nothing due.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& target,
                          const std::filesystem::path& path);

}  // namespace common::events::alarms
