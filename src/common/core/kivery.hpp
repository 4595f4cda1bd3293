#pragma once
// The per-user home tree: the home root, every directory and file under it,
// atomic whole-file replacement, the commune cursor, and perch liveness,
// enumeration and soft stop. Every other module names home-tree paths only
// through these helpers.
//
// Each call resolves the root afresh from the environment; the command layer
// checks the tree once at start-up (home_root) and refuses a home it can't
// have. Helpers that own a directory create it (0700, with missing parents)
// when it is missing; one that can't be made shows up as the error of the
// write that needs it. No helper ends the process. Identifiers are appended
// as given: callers validate them first (common::core::id_validate).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/core/no_follow.hpp"
#include "common/core/records.hpp"

namespace common::core::kivery {

namespace fs = std::filesystem;

// ---- home root ----------------------------------------------------------------

// Reads one environment variable (absent -> nullopt).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> process_env(const std::string& name);

// VER_EZUD when present, valid UTF-8 and not empty.
std::optional<fs::path> root_override(const EnvLookup& env);
// Windows default: <LOCALAPPDATA>/zoz, else <USERPROFILE>/AppData/Local/zoz
// (an empty USERPROFILE gives the relative path); error
// "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::expected<fs::path, std::string> windows_default_root(const EnvLookup& env);
// Unix default: <XDG_DATA_HOME>/zoz for an absolute XDG_DATA_HOME, else
// <HOME>/.local/share/zoz; error "HOME must be set" without a usable HOME.
std::expected<fs::path, std::string> unix_default_root(const EnvLookup& env);
// The default of the platform we run on.
std::expected<fs::path, std::string> platform_default(const EnvLookup& env);
// The root an environment names: root_override, else platform_default. Nothing
// is created (also for another process's environment).
std::expected<fs::path, std::string> root_named_by(const EnvLookup& env);

// The home root, created when missing, once no directory the helpers own
// below it (kivery, psyches/tracked, status, status/previous, bin, pulses),
// nor one between it and the root, is a symbolic link (the root itself may be
// one). The error is
// the refusal: "Failed to create VER_EZUD directory: <reason>" (root from
// VER_EZUD), "Failed to create zoz home directory: <reason>" (the default),
// platform_default's error, or the owned directory's message with
// "<link> is a symbolic link" ("Failed to create pulse directory: ...").
std::expected<fs::path, std::string> home_root();
// The same root for the path helpers, created when it can be. A platform
// default that the environment can't give throws std::runtime_error (the
// command layer has refused such a home before any command runs).
fs::path ver_ezud();

// ---- directories and files ------------------------------------------------------

fs::path kivery_dir();                             // <home>/kivery (created)
fs::path perch_dir(std::string_view id);           // <home>/kivery/<id>
fs::path ready_file(std::string_view id);          // <perch>/ready
fs::path info_file(std::string_view id);           // <perch>/info.json
fs::path last_commune_epoch_path(std::string_view id);  // <perch>/.last-commune-epoch
fs::path last_commune_place_path(std::string_view id);  // <perch>/.last-commune-place
fs::path commune_cursor_lock_path(std::string_view id); // <perch>/.last-commune-epoch.lock
fs::path echo_commune_lock_path(std::string_view id);   // <perch>/.echo-commune.lock
fs::path psyche_dir();                             // <home>/psyches/tracked (created)
fs::path tracked_root();                           // same as psyche_dir
fs::path seed_path();                              // <tracked>/seed
fs::path agent_worktree_path(std::string_view id);      // <tracked>/agents/<id>
fs::path tracked_agent_info_path(std::string_view id);  // <tracked>/agents/<id>/info.json
fs::path project_worktree_path(std::string_view name);  // <tracked>/projects/<name>
fs::path echo_input_path(std::int64_t epoch);      // <tracked>/echo-input-<epoch>.jsonl
// The excerpt of one echo-commune run: <tracked>/echo-input-<self>.<token>.jsonl,
// the form above with the bare second replaced by the Self and a token of the
// run (epoch_pid_token's), so runs never share one. An id holds no '.', so
// parse_temp_name(name, ECHO_INPUT_SUFFIX) gives the target
// "echo-input-<self>" and the run's pid.
inline constexpr std::string_view ECHO_INPUT_PREFIX = "echo-input-";
inline constexpr std::string_view ECHO_INPUT_SUFFIX = ".jsonl";
fs::path echo_input_path(std::string_view self_id, std::string_view token);
fs::path status_dir();                             // <home>/status (created)
fs::path bin_dir();                                // <home>/bin (created)
fs::path pulse_dir();                              // <home>/pulses (created)
fs::path last_seen_version_path();                 // <home>/last-seen-version.json
fs::path perch_index_path();                       // <home>/perch-index

// Creates `dir` with its missing parents, owner-only (0700) whatever the
// umask; an existing directory is left as it is. The errno of the failing
// step, as an error code.
std::error_code make_private_dirs(const fs::path& dir);

// ELOOP when `path` itself is a symbolic link, else no error (also when it is
// missing): a link planted in the tree would carry our writes outside it.
// Perch directories, spools and the registry are refused this way.
std::error_code refuse_link(const fs::path& path);
// ELOOP when `path` or a directory between the home root and it is a
// symbolic link (the root itself may be one), else no error: for paths the
// helpers only name, such as an agent's worktree.
std::error_code refuse_linked_in_tree(const fs::path& path);
// refuse_link of a database file and of the journal files SQLite keeps beside it.
std::error_code refuse_linked_database(const fs::path& db);

std::string agent_branch_name(std::string_view id);      // "a-<id>"
std::string project_branch_name(std::string_view name);  // "p-<name>"

// "<nanoseconds since the epoch>-<pid>", unique per call and process;
// common::core::time::CLOCK_BEFORE_EPOCH for a clock set before 1970.
std::expected<std::string, std::string> epoch_pid_token();

// ---- atomic writing and the commune cursor ------------------------------------------

// Writes `text` to a fresh "<name>.<token>.tmp" beside `path` (mode 0600,
// created exclusively and never through a link) and renames it over `path`,
// so readers see the old or the new content whole; of concurrent writers the
// last rename wins. The directory must exist. On failure the target keeps its
// old content and the temporary file is removed (EINVAL for a clock before
// 1970, which gives no temporary name). The temporary files of earlier
// writes of the target whose writer is gone (killed mid-write) go too.
std::expected<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text);
// The same for a copy of the regular file `source`, which keeps the source's
// permission bits (write access for group and others dropped). Replacing by
// rename also works over an executable that is running, which writing into it
// cannot ("text file busy").
std::expected<void, std::error_code> atomic_copy_file(const fs::path& source, const fs::path& dest);

// Asked once the new file is whole and on disk, just before the rename: an
// error stops the write there (the target as it was, the temporary file gone)
// and is its result.
using BeforeRename = std::function<std::error_code()>;

// The same replacement of the entry `name` of `dir` (a directory reached
// without following a link, so no write lands elsewhere), with the permission
// bits `mode`, and on disk before the rename: what is later run or loaded
// from it is the whole new file or the old one.
std::expected<void, std::error_code> atomic_write_in(const no_follow::Dir& dir, std::string_view name,
                                                     std::string_view text, unsigned mode,
                                                     const BeforeRename& before_rename = {});
// The same for the first `size` bytes of the file open at `source_fd`, read
// by offset and streamed, never held whole (EIO when it holds fewer).
std::expected<void, std::error_code> atomic_copy_in(const no_follow::Dir& dir, std::string_view name, int source_fd,
                                                    std::uint64_t size, unsigned mode);

// The target and the writer of a name "<target>.<ns>-<pid><suffix>" that a
// writer of `target` leaves beside it (the token is epoch_pid_token's).
struct TempName {
    std::string_view target;
    std::int64_t written_secs = 0;
    std::uint32_t pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view entry, std::string_view suffix = ".tmp");

// The entries of `dir` that are temporary files of atomic writes whose
// writer is gone: regular files of ours named "<target>.<token>.tmp" (see
// epoch_pid_token, as it prints it; `suffix` in place of ".tmp" for another
// kind of file named so) when they were made (their last change not before
// the token's time, nor a day after it), whose pid is no process that ran
// when the write began (by the recorded-process check; a writer it can't
// judge, or this process, keeps its file). Only those of `target` when one
// is given. Whatever else bears such a name is someone's own file.
std::vector<std::string> leftover_temps(const no_follow::Dir& dir, std::string_view target = {},
                                       std::string_view suffix = ".tmp");

// Removes the files leftover_temps names.
void remove_leftover_temps(const no_follow::Dir& dir, std::string_view target = {}, std::string_view suffix = ".tmp");

// How long a writer of the commune cursor waits for its lock: its holders
// only read and replace two small files.
inline constexpr std::chrono::seconds COMMUNE_CURSOR_LOCK_PATIENCE{10};

// Stores `epoch` as decimal text in the agent's commune cursor and drops the
// place the echo commune kept beside it (.last-commune-place: every line up
// to `epoch` now counts as communed), under the lock commune_cursor_lock_path
// names; failures (above all a missing perch directory, or a lock held past
// its wait) are ignored.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
void write_last_commune_epoch_now(std::string_view id);
// The decimal text alone, for a caller that holds the cursor's lock.
std::expected<void, std::error_code> store_last_commune_epoch(std::string_view id, std::int64_t epoch);

// ---- perches ------------------------------------------------------------------------

// `ready` exists, the record reads, and its pid is a live process or a text.
bool is_perch_online(std::string_view id);

// Every directory of the home root, in listing order; whatever its record.
std::vector<std::filesystem::path> perch_dirs();

// Every perch directory whose record reads, as (directory name, record), in
// listing order; offline perches included.
std::vector<std::pair<std::string, common::core::records::InfoJson>> enumerate_perches();

// The last "-w" has something before it and only ASCII digits (one or more)
// after it.
bool is_worker_perch(std::string_view id);

// Takes the perch offline: removes ready, poison, .idle-ready, .has-messages
// and inbox/*.msg, in that order; keeps the record, spool and cursor. A perch
// or inbox that is a symbolic link is left as it is, never walked.
void soft_stop_perch(const fs::path& perch, std::string_view id);

}  // namespace common::core::kivery
