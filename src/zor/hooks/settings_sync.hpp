#pragma once
// Mirrors the session's ZOR and LIVE values into the `env` object of the
// coding-agent CLI's user settings, so every shell the CLI starts sees them,
// rewriting the file only when they differ.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/core/json.hpp"

namespace zor::hooks::settings_sync {

using common::core::json::Json;

// The settings with env.ZOR and env.LIVE set to the given values, every other
// key kept in its place; nothing when the settings are not an object or
// already hold both values.
std::optional<Json> compute_settings_update(const Json& settings, std::string_view zor, std::string_view live);

// The user settings file: settings.json in the CLI's config directory
// (common::tracked::repo::find_claude_config_dir, the rule the hand-off probe
// follows too). Nothing without a home.
std::optional<std::filesystem::path> user_settings_path();

// Reads the last ZOR value of the environment file and writes the settings
// when they lack it: the user's text with only env's ZOR and LIVE changed
// (settings_text), put in place whole by files::replace_whole (its mode
// stays; a read-only file, another user's or one with other hard links is
// left alone). Read, edited and replaced under one lock of the file's
// directory, which every sync takes; a save by a writer that takes no lock
// (an editor, the CLI) seen just before the rename is read again and the
// change made on it, a few times at most. A linked settings file is read and
// replaced at its target; a FIFO, another odd file or one over
// io::MAX_CLI_FILE_BYTES is not read, nor is one that does not read as a
// JSON object changed. Beside the file only what a sync of ours killed
// midway left is removed (kivery::leftover_temps); every other file there is
// the user's. One "[zor] ..." line on standard error per outcome worth telling.
void sync_settings_json();

}  // namespace zor::hooks::settings_sync
