#pragma once
// Hand-off of long-lived processes (a listening poll, a Psyche wrapper) to a
// newer build installed as the coding-agent CLI's plugin.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace live::wrapper::handoff {

inline constexpr std::string_view UNDER_WRAPPER_ENV = "ZOR_UNDER_WRAPPER";
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "ZOZ_WRAPPER_HANDOFF";
inline constexpr std::string_view HANDOFF_CHILD_ENV = "ZOR_HANDOFF_CHILD";
inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "ZOZ_TRAMPOLINE_GUARD";

// Our entry in the installed-plugins manifest.
inline constexpr std::string_view PLUGIN_KEY = "zoz@morvat";

// plugins["zoz@morvat"][0].installPath when every link is there and of the
// right type; the view borrows from `manifest`.
std::optional<std::string_view> extract_install_path(const nlohmann::ordered_json& manifest);

// Equal paths are the same file without looking; otherwise both must resolve
// to one canonical path.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Environment variable names compare exactly on Unix.
bool env_key_eq(std::string_view a, std::string_view b);

// <config dir>/plugins/installed_plugins.json; empty (no file) when the
// config directory can't be told.
std::filesystem::path plugin_manifest_path();

// The file name of the executable at the root of an installed version.
inline constexpr std::string_view EXECUTABLE_NAME = "zor";

// The executable a plugin install ships. The CLI keeps installed versions side
// by side as <root>/<X.Y.Z>/, each with the executable at its root, and
// installPath names one of those directories: <installPath>/zor.
std::filesystem::path installed_executable(const std::filesystem::path& install_path);

// The installed plugin's executable when a hand-off is due: the manifest (our
// own regular file) names an install whose executable is not the running
// executable, whose version (the install record's `version`, else its
// directory's name) is above this build's, and which the version switch's
// rule trusts: a regular file owned by us or root, writable by no one else
// (its owner's own group aside), in a folder that is so too, that, run,
// answers as zor of that version
// (common::core::newer_build::answers_as). Nothing otherwise; a candidate
// there that is refused is skipped with one "[zor] hand-off: ..." line on
// standard error, once per process until its file changes.
std::optional<std::filesystem::path> handoff_available();

// A waiting process's look-out for a newer build: at most one look per
// `every`, and a look is one stat of the manifest that lists the installed
// versions; handoff_available runs only once that stat changed. The first
// stat is taken at construction, so a build installed from then on is seen.
class HandoffWatch {
public:
    explicit HandoffWatch(std::chrono::steady_clock::duration every);
    // The newer build when one is due now; nothing otherwise.
    std::optional<std::filesystem::path> newer_build();

private:
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point last_look_;
    std::optional<std::string> manifest_stamp_;
};

}  // namespace live::wrapper::handoff
