#include "zor/hooks/version_trampoline.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "platform/process.hpp"
#include "zor/hooks/env_file.hpp"

namespace zor::hooks::version_trampoline {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Directory names as text, undecodable bytes replaced.
std::string name_text(const fs::path& p) { return common::core::text::lossy_utf8(p.filename().string()); }

// Rewrites every ZOR and LIVE line to name `exe`; other lines stay.
void point_env_file_at(const std::string& exe) {
    auto text = env_file::read_env_file();
    if (!text)
        return;
    if (!env_file::is_safe_value(exe)) {
        env_file::warn_unsafe("ZOR");
        return;
    }
    std::string out;
    for (std::string_view line : env_file::lines(*text)) {
        if (line.starts_with(env_file::ZOR_PREFIX))
            out += env_file::zor_line(exe);
        else if (line.starts_with(env_file::LIVE_PREFIX))
            out += env_file::live_line(exe);
        else
            out.append(line).push_back('\n');
    }
    (void)common::core::kivery::atomic_write_string(*env_file::env_file_path(), out);
}

}  // namespace

std::optional<Upgrade> find_upgrade(const fs::path& exe) {
    fs::path version_dir = exe.parent_path();
    if (!exe.has_filename() || version_dir.empty() || !version_dir.has_parent_path())
        return std::nullopt;
    Upgrade up{version_dir.parent_path(), name_text(version_dir), {}, exe.filename()};
    auto best = parse_version(up.running);
    if (!best)
        return std::nullopt;  // not running from the plugin cache (a build tree, say)
    std::error_code ec;
    fs::directory_iterator it(up.root, ec);
    if (ec)
        return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = name_text(it->path());
        auto version = parse_version(name);
        if (!version)
            continue;
        std::error_code e2;
        if (fs::exists(it->path() / ".orphaned_at", e2))
            continue;
        if (*version > *best && fs::exists(it->path() / up.exe_name, e2)) {
            best = version;
            up.newest = name;
        }
    }
    if (up.newest.empty())
        return std::nullopt;
    return up;
}

void version_trampoline_for(const fs::path& exe) {
    auto up = find_upgrade(exe);
    if (!up)
        return;
    fs::path newest_dir = up->root / up->newest;
    fs::path running_dir = up->root / up->running;
    point_env_file_at((newest_dir / up->exe_name).string());
    say(fmt::format("[zor] version trampoline: upgrading from {} to {}", up->running, up->newest));

    std::error_code ec;
    // By rename: the running executable can't be written into (text file busy).
    if (fs::exists(newest_dir / up->exe_name, ec))
        if (auto r = common::core::kivery::atomic_copy_file(newest_dir / up->exe_name, running_dir / up->exe_name); !r)
            say(fmt::format("[zor] version trampoline: backfill binary failed: {}", r.error().message()));
    fs::path hooks = newest_dir / "hooks" / "hooks.json";
    if (fs::exists(hooks, ec)) {
        fs::create_directories(running_dir / "hooks", ec);
        if (auto r = common::core::kivery::atomic_copy_file(hooks, running_dir / "hooks" / "hooks.json"); !r)
            say(fmt::format("[zor] version trampoline: backfill hooks.json failed: {}", r.error().message()));
    }
}

void version_trampoline() {
    if (auto exe = platform::process::current_executable())
        version_trampoline_for(*exe);
}

}  // namespace zor::hooks::version_trampoline
