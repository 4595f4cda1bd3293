#include "zor/hooks/settings_sync.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/tracked/repo.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/settings_text.hpp"

namespace zor::hooks::settings_sync {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

bool holds_text(const Json& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& settings, std::string_view zor, std::string_view live) {
    if (!settings.is_object())
        return std::nullopt;
    auto env = settings.find("env");
    bool env_is_object = env != settings.end() && env->is_object();
    if (env_is_object && holds_text(*env, "ZOR", zor) && holds_text(*env, "LIVE", live))
        return std::nullopt;
    Json out = settings;
    if (!env_is_object)
        out["env"] = Json::object();  // an existing key keeps its place
    out["env"]["ZOR"] = std::string(zor);
    out["env"]["LIVE"] = std::string(live);
    return out;
}

std::optional<fs::path> user_settings_path() {
    auto config = common::tracked::repo::find_claude_config_dir();
    if (!config)
        return std::nullopt;
    return *config / "settings.json";
}

void sync_settings_json() {
    auto env_text = env_file::read_env_file();  // as the version switch left it
    if (!env_text)
        return;
    auto zor = env_file::parse_zor_from_env_file(*env_text);
    if (!zor)
        return;
    std::string live = *zor + " live";

    auto path = user_settings_path();
    if (!path) {
        say("[zor] settings.json sync: no home dir");
        return;
    }
    // Settings kept in a dotfiles repository stay linked: the file a link
    // points at is read and written, not the link.
    std::error_code ec;
    fs::path target = fs::is_symlink(*path, ec) ? fs::canonical(*path, ec) : *path;
    auto text = common::core::files::read_file(target, io::MAX_CLI_FILE_BYTES);
    if (!ec && !text && text.error() == std::errc::file_too_large) {
        say(fmt::format("[zor] settings.json sync: file over {} bytes, skipping", io::MAX_CLI_FILE_BYTES));
        return;
    }
    if (ec || !text) {
        say("[zor] settings.json sync: file missing, skipping");
        return;
    }
    auto settings = common::core::json::parse_strict(*text);
    if (!settings || !settings->is_object()) {
        say("[zor] settings.json sync: malformed JSON, skipping");
        return;
    }
    auto update = compute_settings_update(*settings, *zor, live);
    if (!update)
        return;
    // The user's text with only env's two values changed: every other byte
    // stays as written. It must read back as the update, or nothing is written.
    const auto edited = settings_text::with_env_values(*text, *zor, live);
    const auto reread = common::core::json::parse_strict(edited.value_or(""));
    if (!edited || !reread || *reread != *update) {
        say("[zor] settings.json sync: serialize failed: the edited text does not read back as the update");
        return;
    }
    // In place: the file keeps its mode, owner and hard links, and a mode
    // that forbids writing it is respected.
    if (auto err = common::core::files::rewrite_in_place(target, *edited)) {
        say(fmt::format("[zor] settings.json sync: write failed: {}", err.message()));
        return;
    }
    say(fmt::format("[zor] synced settings.json env: ZOR={} LIVE={}", *zor, live));
}

}  // namespace zor::hooks::settings_sync
