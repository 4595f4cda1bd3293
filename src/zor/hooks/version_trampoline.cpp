#include "zor/hooks/version_trampoline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "platform/process.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/executable_image.hpp"
#include "zor/hooks/io.hpp"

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

// The newer hook list into <running>/hooks/, a directory made there when
// missing and entered only as one (never a link to another).
std::expected<void, std::error_code> backfill_hooks(const fs::path& hooks, const fs::path& running_dir) {
    auto text = common::core::files::read_file(hooks, io::MAX_CLI_FILE_BYTES);
    if (!text)
        return std::unexpected(text.error());
    struct stat st{};
    const unsigned mode = ::stat(hooks.c_str(), &st) == 0 ? st.st_mode & 0755 : 0644;
    auto running = common::core::no_follow::Dir::open(running_dir);
    if (!running)
        return std::unexpected(running.error());
    if (::mkdirat(running->fd(), "hooks", 0755) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // A link is named as one (ELOOP); the no-follow open below is the guard.
    if (auto linked = common::core::kivery::refuse_link(running_dir / "hooks"))
        return std::unexpected(linked);
    auto dir = running->open_child("hooks");
    if (!dir)
        return std::unexpected(dir.error());
    return common::core::kivery::atomic_write_in(*dir, "hooks.json", *text, mode);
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

Source::~Source() {
    if (fd >= 0)
        ::close(fd);
}

std::expected<Source, std::string> open_source(const fs::path& exe) {
    auto fd = common::core::files::open_regular_file(exe);
    if (!fd)
        return std::unexpected(fmt::format("{}: {}", exe.string(),
                                           fd.error() == std::errc::invalid_argument ? std::string("not a regular file")
                                                                                     : fd.error().message()));
    Source source(*fd, 0, 0);
    struct stat st{};
    std::string why;
    if (::fstat(source.fd, &st) != 0)
        why = std::strerror(errno);
    else if (st.st_size == 0)
        why = "empty";
    else if ((st.st_mode & 0111) == 0)
        why = "not executable";
    else if (executable_image::check_complete(source.fd, static_cast<std::uint64_t>(st.st_size)))
        why = "not a complete executable";
    if (!why.empty())
        return std::unexpected(fmt::format("{}: {}", exe.string(), why));
    source.size = static_cast<std::uint64_t>(st.st_size);
    source.mode = st.st_mode & 0755;
    return source;
}

void version_trampoline_for(const fs::path& exe) {
    auto up = find_upgrade(exe);
    if (!up)
        return;
    const fs::path newest_dir = up->root / up->newest;
    const fs::path running_dir = up->root / up->running;
    // A version the CLI is still writing is no version yet: nothing is
    // pointed at it and nothing of it is installed. It is judged and copied
    // through one descriptor, so what is installed is what was judged.
    auto source = open_source(newest_dir / up->exe_name);
    if (!source) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}", source.error()));
        return;
    }
    point_env_file_at((newest_dir / up->exe_name).string());
    say(fmt::format("[zor] version trampoline: upgrading from {} to {}", up->running, up->newest));

    // By rename, never through a link: the running executable can't be
    // written into (text file busy), and its directory's entries may have
    // been planted.
    auto running = common::core::no_follow::Dir::open(running_dir);
    if (!running) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}", running.error().message()));
    } else if (auto r = common::core::kivery::atomic_copy_in(*running, up->exe_name.string(), source->fd, source->size,
                                                              source->mode);
               !r) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}", r.error().message()));
    }
    std::error_code ec;
    const fs::path hooks = newest_dir / "hooks" / "hooks.json";
    if (fs::exists(hooks, ec))
        if (auto r = backfill_hooks(hooks, running_dir); !r)
            say(fmt::format("[zor] version trampoline: backfill hooks.json failed: {}", r.error().message()));
}

void version_trampoline() {
    if (auto exe = platform::process::current_executable())
        version_trampoline_for(*exe);
}

}  // namespace zor::hooks::version_trampoline
