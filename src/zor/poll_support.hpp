#pragma once
// Pieces of the poll command's loop: the drop-file scan and its de-duplication,
// the file-drop event, the listen argument list, the wait deadline and the
// hand-off child test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zor::poll_support {

// A file an agent leaves for its Psyche: <project>/.claude/<id>-<kind>.md.
struct Drop {
    std::string kind;  // "commune" or "signoff"
    std::string path;
    bool operator==(const Drop&) const = default;
};

// The drop files present for `id` in `<project_dir>/.claude`, commune first
// (live::wrapper::file_drop names them). Only regular files (not links) owned
// by the current user count, and none behind a linked `.claude`.
std::vector<Drop> scan_drop_files(const std::filesystem::path& project_dir, std::string_view id);

// The drops to announce now; forgets paths whose files have gone.
std::vector<Drop> dedupe_drops(std::set<std::string>& emitted, const std::vector<Drop>& drops);

// <EVENT type="file_drop" kind=".." path=".." from=".."></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view sender);

// "poll", id, "listen", then "--psyche" or else "--live" when asked (the
// flag first and a "--" before the id when the id begins with '-').
std::vector<std::string> rewrite_listen_argv(std::string_view id, bool live, bool psyche);

// Now plus the timeout, or the next alarm's time when that comes sooner.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch);

// Whether this process was started as the successor in a hand-off to a newer
// executable (ZOR_HANDOFF_CHILD present, whatever its value).
bool is_handoff_child();

}  // namespace zor::poll_support
