#include "zor/hooks/settings_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/tracked/repo.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/settings_text.hpp"

namespace zor::hooks::settings_sync {

namespace fs = std::filesystem;

namespace {

// Another start's sync holds the lock for a read and a rename: milliseconds.
constexpr std::chrono::seconds LOCK_PATIENCE{5};

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

bool holds_text(const Json& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool reads_as_settings(std::string_view text) {
    auto parsed = common::core::json::parse_strict(text);
    return parsed && parsed->is_object();
}

// What a writer of `name` killed midway leaves beside it.
bool is_leftover(std::string_view entry, std::string_view name, std::string_view suffix) {
    const auto temp = common::core::kivery::parse_temp_name(entry, suffix);
    return temp && temp->target == name;
}

// The earlier build wrote the file in place after keeping its old text in
// "<name>.<token>.bak", and a kill, a full disk or a file-size limit could
// leave the file cut short; a replacement of ours killed before its rename
// leaves "<name>.<token>.tmp". Under the lock no writer of ours is midway, so
// these are leftovers: the newest copy that reads as settings is put back
// when `text` does not, and then every leftover goes. The text put back, if
// one was; a copy that can't be put back stays.
std::optional<std::string> settle_leftovers(const fs::path& target, std::string_view text) {
    const std::string name = target.filename().string();
    auto dir = common::core::no_follow::Dir::open(target.parent_path());
    if (!dir)
        return std::nullopt;
    auto entries = dir->entries();
    if (!entries)
        return std::nullopt;
    std::vector<std::string> leftovers, copies;
    for (const auto& e : *entries) {
        if (e.kind != common::core::no_follow::Kind::File)
            continue;
        if (is_leftover(e.name, name, ".bak"))
            copies.push_back(e.name);
        if (is_leftover(e.name, name, ".bak") || is_leftover(e.name, name, ".tmp"))
            leftovers.push_back(e.name);
    }
    std::optional<std::string> restored;
    if (!copies.empty() && !reads_as_settings(text)) {
        // The token starts with the time in nanoseconds: the longest, then
        // the greatest, name is the newest copy.
        std::sort(copies.begin(), copies.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() > b.size() : a > b;
        });
        for (const auto& copy : copies) {
            auto kept = common::core::files::read_file(target.parent_path() / copy, io::MAX_CLI_FILE_BYTES);
            if (!kept || !reads_as_settings(*kept))
                continue;
            if (auto err = common::core::files::replace_whole(target, *kept)) {
                say(fmt::format("[zor] settings.json sync: write failed: {} does not read as JSON; putting back {} "
                                "failed: {}",
                                target.string(), copy, err.message()));
                return std::nullopt;
            }
            say(fmt::format("[zor] settings.json sync: {} did not read as JSON; put back {}, the copy an "
                            "interrupted write kept",
                            target.string(), copy));
            restored = std::move(*kept);
            break;
        }
    }
    for (const auto& leftover : leftovers)
        (void)dir->remove(leftover);
    return restored;
}

std::string write_failure(const fs::path& target, const std::error_code& err) {
    if (err == std::errc::too_many_links) {
        struct stat st{};
        const auto links = ::lstat(target.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_nlink) : 0;
        return fmt::format("{} has {} hard links and a replacement would part them: left alone", target.string(),
                           links);
    }
    return err.message();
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
    // Settings kept in a dotfiles repository stay linked: the file the links
    // lead to is read and replaced, not the link.
    std::error_code ec;
    const fs::path target = fs::canonical(*path, ec);
    if (ec) {
        say("[zor] settings.json sync: file missing, skipping");
        return;
    }
    // Every sync reads, edits and replaces the file under one lock of its
    // directory, which leaves nothing behind there: starts at once never
    // write over each other's edit, and an edit saved before the lock is had
    // is read and kept.
    auto lock = common::core::lock::FileLock::directory(target.parent_path(), LOCK_PATIENCE);
    if (!lock) {
        say(fmt::format("[zor] settings.json sync: write failed: no lock of {}: {}", target.parent_path().string(),
                        lock.error().timed_out() ? fmt::format("another sync held it for {} s", LOCK_PATIENCE.count())
                                                 : std::string(std::strerror(lock.error().error))));
        return;
    }
    auto text = common::core::files::read_file(target, io::MAX_CLI_FILE_BYTES);
    if (!text && text.error() == std::errc::file_too_large) {
        say(fmt::format("[zor] settings.json sync: file over {} bytes, skipping", io::MAX_CLI_FILE_BYTES));
        return;
    }
    if (!text) {
        say("[zor] settings.json sync: file missing, skipping");
        return;
    }
    if (auto restored = settle_leftovers(target, *text))
        text = std::move(*restored);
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
    if (auto err = common::core::files::replace_whole(target, *edited)) {
        say(fmt::format("[zor] settings.json sync: write failed: {}", write_failure(target, err)));
        return;
    }
    say(fmt::format("[zor] synced settings.json env: ZOR={} LIVE={}", *zor, live));
}

}  // namespace zor::hooks::settings_sync
