#include "zor/hooks/settings_sync.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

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
// How many times a file saved again during the sync is read anew.
constexpr int SAVE_ROUNDS = 5;

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

bool holds_text(const Json& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Copies an earlier build kept as "<name>.<token>.bak" before writing in
// place: the user's to look at, never ours to put back or remove. The newest
// by when it was written, to name beside a file that does not read.
std::optional<std::string> earlier_copy(const fs::path& target) {
    const std::string name = target.filename().string();
    auto entries = common::core::no_follow::list_dir(target.parent_path());
    if (!entries)
        return std::nullopt;
    std::optional<std::string> newest;
    struct timespec newest_at{};
    for (const auto& e : *entries) {
        const auto copy = common::core::kivery::parse_temp_name(e.name, ".bak");
        struct stat st{};
        if (e.kind != common::core::no_follow::Kind::File || !copy || copy->target != name ||
            ::lstat((target.parent_path() / e.name).c_str(), &st) != 0)
            continue;
        if (!newest || st.st_mtim.tv_sec > newest_at.tv_sec ||
            (st.st_mtim.tv_sec == newest_at.tv_sec && st.st_mtim.tv_nsec > newest_at.tv_nsec)) {
            newest = e.name;
            newest_at = st.st_mtim;
        }
    }
    return newest;
}

// What a sync of ours killed before its rename left beside the file, by the
// atomic writer's own rule (its name, and its writer gone): nothing else
// there is ours.
void remove_own_leftovers(const fs::path& target) {
    if (auto dir = common::core::no_follow::Dir::open(target.parent_path()))
        common::core::kivery::remove_leftover_temps(*dir, target.filename().string());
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
    remove_own_leftovers(target);
    // The user's editor (or the CLI) saves without our lock: a save that
    // lands while the new text is made and flushed is seen just before the
    // rename, and the change is made again on what it saved.
    for (int round = 1;; ++round) {
        auto read = common::core::files::read_stamped(target, io::MAX_CLI_FILE_BYTES);
        if (!read && read.error() == std::errc::file_too_large) {
            say(fmt::format("[zor] settings.json sync: file over {} bytes, skipping", io::MAX_CLI_FILE_BYTES));
            return;
        }
        if (!read) {
            say("[zor] settings.json sync: file missing, skipping");
            return;
        }
        const std::string& text = read->text;
        auto settings = common::core::json::parse_strict(text);
        if (!settings || !settings->is_object()) {
            // Left byte for byte: a comment, a trailing comma or a save in
            // progress is the user's to mend.
            const auto copy = earlier_copy(target);
            say("[zor] settings.json sync: malformed JSON, skipping" +
                (copy ? fmt::format(" (an earlier copy lies beside it: {})", *copy) : std::string()));
            return;
        }
        auto update = compute_settings_update(*settings, *zor, live);
        if (!update)
            return;
        // The user's text with only env's two values changed: every other byte
        // stays as written. It must read back as the update, or nothing is written.
        const auto edited = settings_text::with_env_values(text, *zor, live);
        const auto reread = common::core::json::parse_strict(edited.value_or(""));
        if (!edited || !reread || *reread != *update) {
            say("[zor] settings.json sync: serialize failed: the edited text does not read back as the update");
            return;
        }
        const auto err = common::core::files::replace_whole(target, *edited, read->stamp);
        if (!err)
            break;
        if (err.value() != ESTALE || err.category() != std::generic_category()) {
            say(fmt::format("[zor] settings.json sync: write failed: {}", write_failure(target, err)));
            return;
        }
        if (round == SAVE_ROUNDS) {
            say(fmt::format("[zor] settings.json sync: the file was saved again each of the {} times it was "
                            "synced, skipping",
                            SAVE_ROUNDS));
            return;
        }
    }
    say(fmt::format("[zor] synced settings.json env: ZOR={} LIVE={}", *zor, live));
}

}  // namespace zor::hooks::settings_sync
