/*
 * Finds the coding-agent CLI's environment file through CLAUDE_ENV_FILE, reads it back, and
 * appends shell export lines for ZOR, LIVE and ZOR_SESSION_ID. Each writer looks the path up again
 * on every call and checks its value with is_safe_value before anything is written.
 * parse_zor_from_env_file reads the ZOR value back, letting later lines override earlier ones as
 * the shell would.
 */
#include "zor/hooks/env_file.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/text.hpp"
#include "platform/process.hpp"
#include "zor/hooks/io.hpp"

namespace zor::hooks::env_file {

namespace fs = std::filesystem;

std::optional<fs::path> env_file_path() {
    auto value = io::env_non_empty(ENV_FILE_VAR);
    if (!value)
        return std::nullopt;
    return fs::path(*value);
}

std::optional<std::string> read_env_file() {
    auto path = env_file_path();
    if (!path)
        return std::nullopt;
    // Read under the rule it is written under: no link, a regular file of ours.
    auto text = common::core::files::read_own_regular_file(*path, io::MAX_CLI_FILE_BYTES);
    if (!text) {
        // Only an over-size file gets a warning; a missing file, a link or any other read failure
        // returns nothing silently.
        if (text.error() == std::errc::file_too_large)
            std::fputs(fmt::format("[zor] WARNING: the environment file is over {} bytes: not read\n",
                                   io::MAX_CLI_FILE_BYTES)
                           .c_str(),
                       stderr);
        return std::nullopt;
    }
    return std::move(*text);
}

// On Linux a backslash is an ordinary character of a file name, so the path
// is taken as it is (an unsafe one is refused below rather than altered).
std::optional<std::string> executable_text() {
    auto exe = platform::process::current_executable();
    if (!exe)
        return std::nullopt;
    return exe->string();
}

// Example: "/opt/zor/bin/zor" passes, while "/tmp/a$b" or a path holding a line feed is refused.
bool is_safe_value(std::string_view value) { return value.find_first_of("\"$`\\\n\r") == std::string_view::npos; }

std::string zor_line(std::string_view exe) { return fmt::format("export ZOR=\"{}\"\n", exe); }
std::string live_line(std::string_view exe) { return fmt::format("export LIVE=\"{} live\"\n", exe); }

void warn_unsafe(std::string_view name) {
    std::fputs(fmt::format("[zor] WARNING: not writing {} to the environment file: its value holds a quote, $, a "
                           "backquote, a backslash or a line break\n",
                           name)
                   .c_str(),
               stderr);
}

bool write_env_vars() {
    auto exe = executable_text();
    if (!exe)
        return false;
    auto path = env_file_path();
    if (!path)
        return false;
    // LIVE is built from the same executable text, so this one check covers both lines.
    if (!is_safe_value(*exe)) {
        warn_unsafe("ZOR");
        return false;
    }
    // On lines of their own: a last line without its line feed stays whole.
    auto ec = common::core::files::write_private_file(*path, zor_line(*exe) + live_line(*exe),
                                                      common::core::files::WriteMode::AppendLine);
    if (ec)
        std::fputs(fmt::format("[zor] WARNING: could not write the environment file {}: {}; this session's shell "
                               "commands get no ZOR or LIVE\n",
                               path->string(), ec.message())
                       .c_str(),
                   stderr);
    // A failed write is warned about and also reported as false, so the caller sees the same
    // result as for a missing path.
    return !ec;
}

void write_session_id(std::string_view input) {
    auto id = io::non_empty_text_key(input, "session_id");
    if (!id)
        return;
    // The id is checked before the path is looked up, so an unsafe id warns even when no
    // environment file is set.
    if (!is_safe_value(*id)) {
        warn_unsafe("ZOR_SESSION_ID");
        return;
    }
    auto path = env_file_path();
    if (!path)
        return;
    (void)common::core::files::write_private_file(*path, fmt::format("export ZOR_SESSION_ID=\"{}\"\n", *id),
                                                  common::core::files::WriteMode::AppendLine);
}

std::vector<std::string_view> lines(std::string_view text) {
    return common::core::text::split_lines(text, common::core::text::CarriageReturn::AtLineEnd);
}

std::optional<std::string> parse_zor_from_env_file(std::string_view text) {
    constexpr std::string_view prefix = "export ZOR=\"";
    std::optional<std::string> last;
    // Lines must begin exactly with the prefix: an indented or differently quoted assignment is
    // not seen.
    for (std::string_view line : lines(text)) {
        if (!line.starts_with(prefix))
            continue;
        line.remove_prefix(prefix.size());
        auto quote = line.find('"');
        // A line without its closing quote is skipped and keeps the value found earlier; for
        // `export ZOR="/usr/bin/zor"` the value is /usr/bin/zor.
        if (quote != std::string_view::npos)
            last = std::string(line.substr(0, quote));
    }
    return last;
}

}  // namespace zor::hooks::env_file
