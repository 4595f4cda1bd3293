#pragma once
// The wrapper's own log file and its previous generations, the back-off of
// its retries, the conversion of the 24-hour refresh clock to Unix seconds
// and back (it crosses a hand-off in the state file), and the look for a
// signoff waiting in the Psyche's spool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// "[HH:MM:SS] message\n" in local time.
std::string format_log_line(std::time_t when, std::string_view message);

// Appends one time-stamped line, opening and closing the file each time so a
// removed log is created afresh. Every failure is silent; creates no directory.
void append_log_line(const std::filesystem::path& log, std::string_view message);

// Of a block's body at most this much is logged: a 16 MiB answer must not
// make a 16 MiB log entry each run.
inline constexpr std::size_t LOG_BLOCK_CAP_BYTES = 256 * 1024;

// The header as a log line, then each body line as ">>>  line", or the single
// line ">>>  (empty)" for a blank body. Past LOG_BLOCK_CAP_BYTES of the body
// one last line ">>>  ... (N more bytes not logged)" stands for the rest.
void append_log_block(const std::filesystem::path& log, std::string_view header, std::string_view body);

// Previous logs kept in `previous_dir`: the newest under the log's own name,
// older ones with ".1", ".2" after it.
inline constexpr int PREVIOUS_LOGS_KEPT = 3;

// Before a new wrapper writes to `log`: its content becomes the newest
// previous log (the older ones move one place down, the oldest goes) and the
// log starts empty. Silent when there is no log or it cannot be copied; a
// `previous_dir` that is a symbolic link is never written, renamed or
// removed in, and the log is left as it is.
void rotate_log(const std::filesystem::path& log, const std::filesystem::path& previous_dir);

// A wait that doubles after each use, from `first` up to `cap`; reset()
// starts over from `first`.
struct Backoff {
    std::chrono::seconds first;
    std::chrono::seconds cap;
    std::chrono::seconds next = first;

    // The wait to use now; the following one is twice as long (at most cap).
    std::chrono::seconds take();
    void reset() { next = first; }
};

// Now's epoch minus the whole seconds since the instant (a future instant
// counts as now).
std::int64_t instant_to_epoch(Instant instant);

// Now minus the epoch's age; now for an epoch that is not in the past or
// lies further back than the clock can represent.
Instant epoch_to_instant(std::int64_t epoch);

// Whether the Psyche's spool holds an init-signoff envelope of zor's own
// (one that `live signoff` queued while a run was busy) that no poll has
// handed out yet. False when the spool cannot be read.
bool signoff_waiting(std::string_view psyche_id);

}  // namespace live::wrapper::lifecycle
