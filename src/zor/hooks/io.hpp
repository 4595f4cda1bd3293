#pragma once
// What every hook handler does with its streams: read the hook's input once,
// pick text keys out of its JSON object, and write what the coding-agent CLI
// reads on standard output.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"

namespace zor::hooks::io {

// Real hook input is a few KiB and a few levels deep; input far beyond that
// is refused before anything is built from it. Its depth bound is that of
// every JSON document read.
inline constexpr std::size_t MAX_HOOK_INPUT_BYTES = std::size_t(4) << 20;
inline constexpr std::size_t MAX_HOOK_JSON_DEPTH = common::core::json::MAX_DEPTH;
// The CLI writes a hook's input at once; a writer that keeps the pipe open
// without finishing it within this long gives no input, never a hung hook.
inline constexpr std::chrono::milliseconds HOOK_INPUT_DEADLINE{5000};

// The one reader of a hook's standard input: all of it, or empty when it is
// not valid UTF-8, a terminal, or not ended within HOOK_INPUT_DEADLINE. Input over MAX_HOOK_INPUT_BYTES (not read
// further) or nested deeper than MAX_HOOK_JSON_DEPTH gives the refusal line
// ("HOOK_INPUT_TOO_LARGE: ...", "HOOK_INPUT_TOO_DEEP: ...").
// A JSON object or array ends the input as soon as it is whole: a writer
// that keeps the pipe open after it is not waited for.
std::expected<std::string, std::string> read_stdin();

// A hook's read of a file of the CLI's (settings, environment file,
// changelog, hook list) stops here: such a file is a few KiB, and a huge one
// must not stall the session's turn.
inline constexpr std::size_t MAX_CLI_FILE_BYTES = std::size_t(4) << 20;

// True when the home tree can be had (common::core::kivery::home_root);
// otherwise one line on standard error, `prefix` and the refusal. A hook on
// such a home skips what needs it and still lets the CLI's turn go on.
bool home_usable(std::string_view prefix);
// The prefix of that line for the hooks of a turn.
inline constexpr std::string_view HOME_WARNING = "WARNING: zor hook: ";

// The input is not a JSON object, names a key twice, or holds the key with a
// value that is not a text.
struct Unreadable {};

// The text value of `key` in the hook's JSON object; nothing when the key is
// absent or null.
std::expected<std::optional<std::string>, Unreadable> text_key(std::string_view input, std::string_view key);

// A text key that is present and not empty; nothing for unreadable input too.
std::optional<std::string> non_empty_text_key(std::string_view input, std::string_view key);

// `{"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<context>}}`
// on one line with its line feed: how a hook hands the CLI context for the model.
std::string hook_specific_output(std::string_view event, std::string_view context);

// Writes all of `text` to standard output; false when it could not be written
// (a closed pipe included: the program ignores SIGPIPE from its start).
bool write_stdout(std::string_view text);

// A variable that is set, to any value (the empty text too).
bool env_present(const char* name);
// A variable that is set and not empty.
std::optional<std::string> env_non_empty(const char* name);

}  // namespace zor::hooks::io
