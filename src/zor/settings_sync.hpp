#pragma once
// Mirrors the session's ZOR and LIVE values into the `env` object of the
// coding-agent CLI's user settings, so every shell the CLI starts sees them,
// rewriting the file only when they differ.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/core/json.hpp"

namespace zor::settings_sync {

using common::core::json::Json;

// The settings with env.ZOR and env.LIVE set to the given values, every other
// key kept in its place; nothing when the settings are not an object or
// already hold both values.
std::optional<Json> compute_settings_update(const Json& settings, std::string_view zor, std::string_view live);

// The user settings file: <CLAUDE_CONFIG_DIR>/settings.json when that is set
// and not empty, else <home>/.claude/settings.json with <home> from
// USERPROFILE when set (even empty), else HOME. Nothing without a home.
std::optional<std::filesystem::path> user_settings_path();

// Reads the last ZOR value of the environment file and writes the settings
// when they lack it (atomically; a linked settings file is written through
// its link). One "[zor] ..." line on standard error per outcome worth telling.
void sync_settings_json();

}  // namespace zor::settings_sync
