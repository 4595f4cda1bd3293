#include "live/wrapper/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/newer_build.hpp"
#include "common/core/version.hpp"
#include "common/tracked/repo.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace live::wrapper::handoff {

std::optional<std::string_view> extract_install_path(const nlohmann::ordered_json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    auto entry = plugins->find(PLUGIN_KEY);
    if (entry == plugins->end() || !entry->is_array() || entry->empty()) return std::nullopt;
    const auto& first = entry->front();
    if (!first.is_object()) return std::nullopt;
    auto path = first.find("installPath");
    if (path == first.end() || !path->is_string()) return std::nullopt;
    return std::string_view(path->get_ref<const std::string&>());
}

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    auto ca = fs::canonical(a, ea);
    auto cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

fs::path plugin_manifest_path() {
    auto dir = common::tracked::repo::find_claude_config_dir();
    return dir ? *dir / "plugins" / "installed_plugins.json" : fs::path();
}

fs::path installed_executable(const fs::path& install_path) { return install_path / EXECUTABLE_NAME; }

namespace {

// The version of the install the manifest names: its record's `version`,
// else the name of its version directory.
std::optional<common::core::version::Version> install_version(const nlohmann::ordered_json& manifest,
                                                              const fs::path& install) {
    const auto& record = manifest["plugins"][std::string(PLUGIN_KEY)].front();
    if (auto v = record.find("version"); v != record.end() && v->is_string())
        if (auto parsed = common::core::version::parse_version(v->get_ref<const std::string&>()))
            return parsed;
    return common::core::version::parse_version(install.filename().string());
}

// What the last refused candidate was judged by: a process that looks again
// and again asks it, and says so, once, until the file, a folder it lies in
// (the link's and its target's) or the account files the group rule reads
// change: a folder or a group mended is asked again, as a file mended is.
std::mutex refused_mutex;
using JudgedBy = std::vector<std::optional<common::core::files::FileStamp>>;
std::optional<JudgedBy> last_refused;

JudgedBy judged_by(const fs::path& candidate, const struct stat& file) {
    JudgedBy by{common::core::files::stamp_of(file)};
    std::error_code ec;
    const fs::path target = fs::canonical(candidate, ec);
    for (const fs::path& p : {candidate.parent_path(), ec ? fs::path() : target.parent_path(), fs::path("/etc/passwd"),
                              fs::path("/etc/group")}) {
        struct stat st{};
        by.push_back(!p.empty() && ::stat(p.c_str(), &st) == 0 ? std::optional(common::core::files::stamp_of(st))
                                                               : std::nullopt);
    }
    return by;
}

// The candidate is trusted by the rule the version switch follows too (ours
// or root's, writable by no one else, nor is its folder, run and answered as
// zor of `version`: newer_build), or is skipped with one line on standard
// error: a poll's reaches its wrapper's log. A candidate that is not there is no news.
bool answers_as_zor(const fs::path& candidate, const common::core::version::Version& version) {
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st{};
    const bool looked = ::fstat(fd, &st) == 0;
    const auto by = judged_by(candidate, st);
    std::lock_guard hold(refused_mutex);
    if (!looked || last_refused == by) {
        ::close(fd);
        return false;
    }
    auto answered = common::core::newer_build::answers_as(candidate, fd, version);
    ::close(fd);
    if (answered)
        return true;
    last_refused = by;
    std::fputs(fmt::format("[zor] hand-off: not handing off to {}: {}\n",
                           common::core::escape::control_escape(candidate.string()), answered.error())
                   .c_str(),
               stderr);
    return false;
}

}  // namespace

std::optional<fs::path> handoff_available() {
    auto text = common::core::files::read_own_regular_file(plugin_manifest_path());
    if (!text) return std::nullopt;
    auto parsed = common::core::json::parse_strict(*text);
    if (!parsed) return std::nullopt;
    const auto& manifest = *parsed;
    auto install = extract_install_path(manifest);
    if (!install || install->empty()) return std::nullopt;
    fs::path candidate = installed_executable(fs::path(*install));

    auto self = platform::process::current_executable();
    if (!self || is_same_file(candidate, *self)) return std::nullopt;
    // Newer by version, never by file time: the CLI's copy of the very build
    // we run (a plugin cache filled from a directory marketplace) is younger
    // than its source, and must not take over.
    auto theirs = install_version(manifest, fs::path(*install));
    auto ours = common::core::version::parse_version(common::core::version::BUILD_VERSION);
    if (!theirs || !ours || *theirs <= *ours) return std::nullopt;
    if (!answers_as_zor(candidate, *theirs)) return std::nullopt;
    return candidate;
}

namespace {

// What changes whenever the manifest is rewritten, in place or by rename.
std::optional<std::string> manifest_stamp() {
    struct stat st {};
    if (::stat(plugin_manifest_path().c_str(), &st) != 0) return std::nullopt;
    return fmt::format("{}:{}:{}.{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

HandoffWatch::HandoffWatch(std::chrono::steady_clock::duration every)
    : every_(every), last_look_(std::chrono::steady_clock::now()), manifest_stamp_(manifest_stamp()) {}

std::optional<fs::path> HandoffWatch::newer_build() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < every_) return std::nullopt;
    last_look_ = now;
    auto stamp = manifest_stamp();
    if (stamp == manifest_stamp_) return std::nullopt;
    manifest_stamp_ = std::move(stamp);
    return handoff_available();
}

}  // namespace live::wrapper::handoff
