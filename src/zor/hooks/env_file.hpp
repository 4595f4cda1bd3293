#pragma once
// The coding-agent CLI's environment file (named by CLAUDE_ENV_FILE): shell
// `export NAME="value"` lines that the CLI applies to the session's later
// shell commands, the last assignment winning. The SessionStart hook appends
// ZOR (our executable), LIVE (the same with the `live` word) and
// ZOR_SESSION_ID to it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::hooks::env_file {

inline constexpr const char* ENV_FILE_VAR = "CLAUDE_ENV_FILE";
inline constexpr std::string_view ZOR_PREFIX = "export ZOR=";
inline constexpr std::string_view LIVE_PREFIX = "export LIVE=";

// CLAUDE_ENV_FILE when it is set and not empty.
std::optional<std::filesystem::path> env_file_path();

// The whole file, when CLAUDE_ENV_FILE names a regular file of ours (not a
// link, not a FIFO) that can be read.
std::optional<std::string> read_env_file();

// The running executable's path as the file names it.
std::optional<std::string> executable_text();

// A value the file may hold between its double quotes: none of `"`, `$`, a
// backquote or a backslash, which the shell would act on, and no line break,
// which would split the line.
bool is_safe_value(std::string_view value);

// `export ZOR="<exe>"` and `export LIVE="<exe> live"`, each with its line feed.
std::string zor_line(std::string_view exe);
std::string live_line(std::string_view exe);

// Appends the ZOR and LIVE lines for the running executable. False when there
// is no file to append to or no path to name; an unsafe path is refused, and
// a file that can't be written (its folder missing or not writable, a link,
// what is no regular file) is named, with one warning line on standard error.
bool write_env_vars();

// Appends `export ZOR_SESSION_ID="<id>"` for the hook input's session_id; does
// nothing for empty or unreadable input or an empty id, and refuses an unsafe
// id with one warning line.
void write_session_id(std::string_view input);

// The file's lines: split at line feeds, a carriage return before one
// dropped, no line after a final line feed. Views into `text`.
std::vector<std::string_view> lines(std::string_view text);

// The value of the file's last `export ZOR="..."` line.
std::optional<std::string> parse_zor_from_env_file(std::string_view text);

// "[zor] WARNING: ..." on standard error for a refused value.
void warn_unsafe(std::string_view name);

}  // namespace zor::hooks::env_file
