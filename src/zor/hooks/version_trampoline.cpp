#include "zor/hooks/version_trampoline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/newer_build.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "platform/process.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/io.hpp"

namespace zor::hooks::version_trampoline {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// A name the newer version's hook list gives, as one line of a terminal.
std::string shown(std::string_view text) { return common::core::escape::control_escape(text); }

// "<path>: why" for a file that could not be opened or read; the one file
// reader refuses what is no regular file with EINVAL.
std::string file_failure(const fs::path& p, std::error_code ec) {
    return fmt::format("{}: {}", p.string(),
                       ec == std::errc::invalid_argument ? std::string("not a regular file") : ec.message());
}

// Directory names as text, undecodable bytes replaced.
std::string name_text(const fs::path& p) { return common::core::text::lossy_utf8(p.filename().string()); }

// Rewrites every ZOR and LIVE line to name `exe`; other lines stay. True
// once the file says so; a file there that could not be pointed is named.
bool point_env_file_at(const std::string& exe) {
    auto path = env_file::env_file_path();
    if (!path)
        return false;
    auto text = env_file::read_env_file();
    if (!text) {
        say(fmt::format("[zor] version trampoline: the environment file {} was not pointed at {}: it could not be read",
                        path->string(), exe));
        return false;
    }
    if (!env_file::is_safe_value(exe)) {
        env_file::warn_unsafe("ZOR");
        return false;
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
    if (auto written = common::core::kivery::atomic_write_string(*path, out); !written) {
        say(fmt::format("[zor] version trampoline: the environment file {} was not pointed at {}: {}", path->string(),
                        exe, written.error().message()));
        return false;
    }
    return true;
}

// The command words of a hook list's command line, `"${CLAUDE_PLUGIN_ROOT}/<exe>" <words>`.
std::optional<std::vector<std::string>> command_words(std::string_view line, const std::string& exe_name) {
    const std::string head = "\"${CLAUDE_PLUGIN_ROOT}/" + exe_name + "\" ";
    if (!line.starts_with(head))
        return std::nullopt;
    std::vector<std::string> words;
    for (std::string_view rest = line.substr(head.size()); !rest.empty();) {
        const auto space = rest.find(' ');
        if (space != 0)
            words.emplace_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (words.empty())
        return std::nullopt;
    return words;
}

// The newer hook list's text when it reads as the plugin's hook list (an
// object whose `hooks` maps events to groups of `command` hooks, each a
// command of the plugin's executable) and the newer build has every command
// it names; why not otherwise.
std::expected<std::string, std::string> checked_hook_list(const fs::path& hooks, const fs::path& newer,
                                                          const std::string& exe_name) {
    auto text = common::core::files::read_file(hooks, io::MAX_CLI_FILE_BYTES);
    if (!text)
        return std::unexpected(file_failure(hooks, text.error()));
    const auto not_the_list = [&](std::string_view why) {
        return std::unexpected(fmt::format("{}: not the plugin's hook list: {}", hooks.string(), why));
    };
    auto parsed = common::core::json::parse_strict(*text);
    if (!parsed)
        return not_the_list("it does not read as JSON");
    auto events = parsed->is_object() ? parsed->find("hooks") : parsed->end();
    if (!parsed->is_object() || events == parsed->end() || !events->is_object() || events->empty())
        return not_the_list("no \"hooks\" object of events");
    std::vector<std::vector<std::string>> commands;
    for (const auto& [event, groups] : events->items()) {
        if (!groups.is_array() || groups.empty())
            return not_the_list(shown(event) + " is no list of hook groups");
        for (const auto& group : groups) {
            auto list = group.is_object() ? group.find("hooks") : group.end();
            if (!group.is_object() || list == group.end() || !list->is_array() || list->empty())
                return not_the_list(shown(event) + " has a group without hooks");
            for (const auto& hook : *list) {
                auto type = hook.is_object() ? hook.find("type") : hook.end();
                auto command = hook.is_object() ? hook.find("command") : hook.end();
                if (!hook.is_object() || type == hook.end() || *type != "command" || command == hook.end() ||
                    !command->is_string())
                    return not_the_list(shown(event) + " has a hook that is no command");
                auto words = command_words(command->get_ref<const std::string&>(), exe_name);
                if (!words)
                    return not_the_list(shown(event) + " runs something other than the plugin's " + exe_name);
                if (std::find(commands.begin(), commands.end(), *words) == commands.end())
                    commands.push_back(std::move(*words));
            }
        }
    }
    for (const auto& words : commands)
        if (auto has = common::core::newer_build::has_command(newer, words); !has)
            return std::unexpected(fmt::format("{}: {} {}", hooks.string(), newer.string(), has.error()));
    return std::move(*text);
}

// The first `size` bytes of both files are the same, and `fd` has no more.
bool same_bytes(int fd, int other, std::uint64_t size) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    std::string a(std::size_t(1) << 20, '\0'), b(a.size(), '\0');
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(a.size(), size - at));
        if (::pread(fd, a.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
            ::pread(other, b.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
            std::memcmp(a.data(), b.data(), want) != 0)
            return false;
        at += want;
    }
    return true;
}

// Owns a descriptor that may be missing (-1).
struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    int fd = -1;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The running version made the newer one's: its executable first, then its
// hook list, both by a fresh file renamed into place, or neither: a hook list
// that is not the plugin's or names a command the newer build lacks moves
// nothing, and one that can't be written puts the running executable back.
// What is already in place is not copied again. True once both are in place.
bool backfill(const Upgrade& up, const Source& source) {
    const fs::path newest_dir = up.root / up.newest;
    const fs::path running_dir = up.root / up.running;
    const fs::path newer = newest_dir / up.exe_name;
    const std::string exe_name = up.exe_name.string();
    const auto binary_failed = [](const std::string& why) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}", why));
    };
    const auto hooks_failed = [](const std::string& why) {
        say(fmt::format("[zor] version trampoline: backfill hooks.json failed: {}", why));
    };
    // By rename, never through a link: the running executable can't be
    // written into (text file busy), and its directory's entries may have
    // been planted.
    auto running = common::core::no_follow::Dir::open(running_dir);
    if (!running) {
        binary_failed(running.error().message());
        return false;
    }
    // The running executable, kept open: it is what goes back if the hook
    // list can't follow it.
    Fd old{::openat(running->fd(), exe_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat old_st{};
    const bool old_known = old.fd >= 0 && ::fstat(old.fd, &old_st) == 0 && S_ISREG(old_st.st_mode);
    const bool binary_in_place = old_known && same_bytes(old.fd, source.fd, source.size);

    std::optional<std::string> hook_list;
    std::error_code ec;
    const fs::path hooks = newest_dir / "hooks" / "hooks.json";
    // Whatever lies there (a link that leads nowhere too) must read as the hook list.
    if (fs::exists(fs::symlink_status(hooks, ec))) {
        // Done before, byte for byte: nothing to ask or copy.
        const auto newer_text = common::core::files::read_file(hooks, io::MAX_CLI_FILE_BYTES);
        if (binary_in_place && newer_text &&
            common::core::files::read_file(running_dir / "hooks" / "hooks.json", io::MAX_CLI_FILE_BYTES) ==
                *newer_text)
            return true;
        auto checked = checked_hook_list(hooks, newer, exe_name);
        if (!checked) {
            hooks_failed(checked.error());
            return false;
        }
        hook_list = std::move(*checked);
    }

    std::optional<common::core::no_follow::Dir> hooks_dir;
    bool made_hooks_dir = false, hooks_in_place = false;
    if (hook_list) {
        // The hooks directory is made (and entered only as one, never a link)
        // before anything moves.
        made_hooks_dir = ::mkdirat(running->fd(), "hooks", 0755) == 0;
        if (!made_hooks_dir && errno != EEXIST) {
            hooks_failed(std::error_code(errno, std::generic_category()).message());
            return false;
        }
        if (auto linked = common::core::kivery::refuse_link(running_dir / "hooks")) {
            hooks_failed(linked.message());
            return false;
        }
        auto dir = running->open_child("hooks");
        if (!dir) {
            hooks_failed(dir.error().message());
            return false;
        }
        hooks_dir = std::move(*dir);
        hooks_in_place =
            common::core::files::read_file(running_dir / "hooks" / "hooks.json", io::MAX_CLI_FILE_BYTES) == *hook_list;
    }
    const auto undo_hooks_dir = [&] {
        if (made_hooks_dir)
            (void)::unlinkat(running->fd(), "hooks", AT_REMOVEDIR);
    };
    if (!binary_in_place) {
        if (auto r = common::core::kivery::atomic_copy_in(*running, exe_name, source.fd, source.size, source.mode);
            !r) {
            binary_failed(r.error().message());
            undo_hooks_dir();
            return false;
        }
    }
    if (!hook_list || hooks_in_place)
        return true;
    struct stat st{};
    const unsigned mode = ::stat(hooks.c_str(), &st) == 0 ? st.st_mode & 0755 : 0644;
    auto written = common::core::kivery::atomic_write_in(*hooks_dir, "hooks.json", *hook_list, mode);
    if (written)
        return true;
    hooks_failed(written.error().message());
    undo_hooks_dir();
    if (binary_in_place)
        return false;
    // Back to the executable the running version had.
    if (!old_known) {
        binary_failed("the running version had no executable to put back");
    } else if (auto back = common::core::kivery::atomic_copy_in(*running, exe_name, old.fd,
                                                                static_cast<std::uint64_t>(old_st.st_size),
                                                                old_st.st_mode & 0755);
               !back) {
        binary_failed("putting back the running executable: " + back.error().message());
    }
    return false;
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
        return std::unexpected(file_failure(exe, fd.error()));
    Source source(*fd, 0, 0);
    struct stat st{};
    std::string why;
    if (::fstat(source.fd, &st) != 0)
        why = std::strerror(errno);
    else if (st.st_size == 0)
        why = "empty";
    else if ((st.st_mode & 0111) == 0)
        why = "not executable";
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
    const fs::path newer = up->root / up->newest / up->exe_name;
    // A version the CLI is still writing, or a file that is no zor of the
    // version its directory names, is no version: nothing is pointed at it
    // and nothing of it is installed. It is judged, run and copied through
    // one descriptor, so what is installed is what answered.
    auto source = open_source(newer);
    if (!source) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}", source.error()));
        return;
    }
    if (auto answered = common::core::newer_build::answers_as(newer, source->fd, *parse_version(up->newest));
        !answered) {
        say(fmt::format("[zor] version trampoline: backfill binary failed: {}: {}", newer.string(), answered.error()));
        return;
    }
    // Named only once it is in: a session pointed at a version whose files
    // did not all move would run one build with another's hooks.
    if (!backfill(*up, *source))
        return;
    if (point_env_file_at(newer.string()))
        say(fmt::format("[zor] version trampoline: upgrading from {} to {}", up->running, up->newest));
}

void version_trampoline() {
    if (auto exe = platform::process::current_executable())
        version_trampoline_for(*exe);
}

}  // namespace zor::hooks::version_trampoline
