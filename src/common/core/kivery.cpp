#include "common/core/kivery.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/home_dirs.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/process.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "platform/process.hpp"

namespace common::core::kivery {

namespace {

// "<message>: <reason>", as the refusal of a directory that can't be made.
std::string failure_text(std::string_view message, int err) {
    return fmt::format("{}: {}", message, std::strerror(err));
}

bool valid_utf8(std::string_view s) {
    return utf8::is_valid(s.begin(), s.end());
}

std::optional<std::string> usable(const EnvLookup& env, const std::string& name) {
    auto v = env(name);
    if (!v || v->empty() || !valid_utf8(*v))
        return std::nullopt;
    return v;
}

}  // namespace

// ---- home root ----

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v)
        return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> root_override(const EnvLookup& env) {
    if (auto v = usable(env, "VER_EZUD"))
        return fs::path(*v);
    return std::nullopt;
}

std::expected<fs::path, std::string> windows_default_root(const EnvLookup& env) {
    if (auto local = usable(env, "LOCALAPPDATA"))
        return fs::path(*local) / "zoz";
    auto profile = env("USERPROFILE");
    if (!profile || !valid_utf8(*profile))
        return std::unexpected(std::string("LOCALAPPDATA or USERPROFILE must be set on Windows"));
    return fs::path(*profile) / "AppData" / "Local" / "zoz";
}

std::expected<fs::path, std::string> unix_default_root(const EnvLookup& env) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    if (auto xdg = usable(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "zoz";
    if (auto home = usable(env, "HOME"))
        return fs::path(*home) / ".local" / "share" / "zoz";
    return std::unexpected(std::string("XDG_DATA_HOME or HOME must be set"));
}

std::expected<fs::path, std::string> platform_default(const EnvLookup& env) {
#ifdef _WIN32
    return windows_default_root(env);
#else
    return unix_default_root(env);
#endif
}

std::expected<fs::path, std::string> home_root() {
    std::optional<fs::path> root = root_override(process_env);
    const char* failure = "Failed to create VER_EZUD directory";
    if (!root) {
        auto def = platform_default(process_env);
        if (!def)
            return std::unexpected(def.error());
        root = std::move(*def);
        failure = "Failed to create zoz home directory";
    }
    if (int err = home_dirs::ensure_dir(*root))
        return std::unexpected(failure_text(failure, err));
    // The root itself may be a link (a home on another disk); below it none
    // may: a directory of the tree that is a link is refused like a linked
    // perch, since writes through it would leave the tree.
    for (const home_dirs::OwnedDir& owned : home_dirs::OWNED_DIRS) {
        if (auto link = home_dirs::first_link_below(*root, owned.rel))
            return std::unexpected(fmt::format("{}: {} is a symbolic link", owned.failure, link->string()));
    }
    return std::move(*root);
}

std::expected<fs::path, std::string> root_named_by(const EnvLookup& env) {
    if (auto root = root_override(env))
        return std::move(*root);
    return platform_default(env);
}

fs::path ver_ezud() {
    auto root = root_named_by(process_env);
    if (!root)
        throw std::runtime_error(root.error());
    (void)home_dirs::ensure_dir(*root);
    return std::move(*root);
}

// ---- directories and files ----

fs::path kivery_dir() {
    return home_dirs::owned_dir(ver_ezud(), "kivery");
}

fs::path perch_dir(std::string_view id) {
    return kivery_dir() / id;
}

fs::path ready_file(std::string_view id) {
    return perch_dir(id) / "ready";
}

fs::path info_file(std::string_view id) {
    return perch_dir(id) / "info.json";
}

fs::path last_commune_epoch_path(std::string_view id) {
    return perch_dir(id) / ".last-commune-epoch";
}

fs::path last_commune_place_path(std::string_view id) {
    return perch_dir(id) / ".last-commune-place";
}

fs::path commune_cursor_lock_path(std::string_view id) {
    return perch_dir(id) / ".last-commune-epoch.lock";
}

fs::path echo_commune_lock_path(std::string_view id) {
    return perch_dir(id) / ".echo-commune.lock";
}

fs::path psyche_dir() {
    return home_dirs::owned_dir(ver_ezud(), fs::path("psyches") / "tracked");
}

fs::path tracked_root() {
    return psyche_dir();
}

fs::path seed_path() {
    return tracked_root() / "seed";
}

fs::path agent_worktree_path(std::string_view id) {
    return tracked_root() / "agents" / id;
}

fs::path tracked_agent_info_path(std::string_view id) {
    return agent_worktree_path(id) / "info.json";
}

fs::path project_worktree_path(std::string_view name) {
    return tracked_root() / "projects" / name;
}

fs::path echo_input_path(std::int64_t epoch) {
    return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch);
}

fs::path echo_input_path(std::string_view self_id, std::string_view token) {
    return psyche_dir() / fmt::format("{}{}.{}{}", ECHO_INPUT_PREFIX, self_id, token, ECHO_INPUT_SUFFIX);
}

fs::path status_dir() {
    return home_dirs::owned_dir(ver_ezud(), "status");
}

fs::path bin_dir() {
    return home_dirs::owned_dir(ver_ezud(), "bin");
}

fs::path pulse_dir() {
    return home_dirs::owned_dir(ver_ezud(), "pulses");
}

fs::path last_seen_version_path() {
    return ver_ezud() / "last-seen-version.json";
}

fs::path perch_index_path() {
    return ver_ezud() / "perch-index";
}

std::error_code make_private_dirs(const fs::path& dir) {
    if (int err = home_dirs::ensure_dir(dir))
        return std::error_code(err, std::generic_category());
    return {};
}

std::error_code refuse_link(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::error_code(ELOOP, std::generic_category());
    return {};
}

std::error_code refuse_linked_in_tree(const fs::path& path) {
    const fs::path root = ver_ezud();
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return refuse_link(path);
    if (home_dirs::first_link_below(root, rel))
        return std::error_code(ELOOP, std::generic_category());
    return {};
}

std::error_code refuse_linked_database(const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (auto ec = refuse_link(fs::path(db.string() + suffix)))
            return ec;
    return {};
}

std::string agent_branch_name(std::string_view id) {
    return fmt::format("a-{}", id);
}

std::string project_branch_name(std::string_view name) {
    return fmt::format("p-{}", name);
}

std::expected<std::string, std::string> epoch_pid_token() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (nanos < 0)
        return std::unexpected(std::string(common::core::time::CLOCK_BEFORE_EPOCH));
    return fmt::format("{}-{}", nanos, platform::process::current_pid());
}

// ---- atomic writing and the commune cursor ----

namespace {

using Written = std::expected<void, std::error_code>;

Written io_error(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

// Decimal as fmt prints it: no sign, no leading zero.
std::optional<std::uint64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

}  // namespace

std::optional<TempName> parse_temp_name(std::string_view entry, std::string_view suffix) {
    if (!entry.ends_with(suffix))
        return std::nullopt;
    entry.remove_suffix(suffix.size());
    const auto dot = entry.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view token = entry.substr(dot + 1);
    const auto dash = token.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto nanos = digits(token.substr(0, dash));
    const auto pid = digits(token.substr(dash + 1));
    if (!nanos || !pid || *pid == 0 || *pid > UINT32_MAX)
        return std::nullopt;
    return TempName{entry.substr(0, dot), std::int64_t(*nanos / 1000000000), std::uint32_t(*pid)};
}

namespace {

// A write takes seconds; a file whose last change came later than this after
// the time its name gives was not named when it was made.
constexpr std::int64_t WRITE_SPAN_SECS = 24 * 3600;

// The name was given when the file was made: its last change (which no one
// sets by hand, unlike its write time) lies at or after the time the name
// gives and within a write's span of it. A copy the user named
// "x.20251216-1830.tmp" gives 1970.
bool named_when_made(const TempName& temp, const struct stat& st) {
    return st.st_ctim.tv_sec + 1 >= temp.written_secs && st.st_ctim.tv_sec <= temp.written_secs + WRITE_SPAN_SECS;
}

// Its writer had the pid when the write began: a process that holds it now
// and started later only reuses it.
bool writer_gone(const TempName& temp) {
    namespace recorded = common::core::recorded_process;
    return recorded::is_gone(recorded::written_within(temp.pid, time::TimeSpan{temp.written_secs, temp.written_secs}));
}

// The leftover temporary files in the directory open at `dir`.
std::vector<std::string> leftovers_at(int dir, std::string_view target, std::string_view suffix = ".tmp") {
    std::vector<std::string> out;
    // A descriptor of its own: the listing moves its position.
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return out;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        ::close(list_fd);
        return out;
    }
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view entry(e->d_name);
        const auto temp = parse_temp_name(entry, suffix);
        if (!temp || (!target.empty() && temp->target != target))
            continue;
        struct stat st{};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || !named_when_made(*temp, st))
            continue;
        if (writer_gone(*temp))
            out.emplace_back(entry);
    }
    ::closedir(listing);
    return out;
}

void remove_leftovers_at(int dir, std::string_view target, std::string_view suffix = ".tmp") {
    for (const auto& left : leftovers_at(dir, target, suffix))
        (void)::unlinkat(dir, left.c_str(), 0);
}

// Replaces `target` (a name in the directory open at `dir`, or a path of its
// own when the name is no plain name) by a fresh temporary file beside it
// that `fill` writes (0 or errno).
template <class Fill>
Written replace_in(int dir, const std::string& name, const fs::path& target, mode_t mode, bool durable, Fill fill,
                   const BeforeRename& before_rename = {}) {
    // What a writer killed mid-write left of this file goes first: nothing
    // else would ever remove it.
    remove_leftovers_at(dir, name);
    // Every write gets a temporary file of its own, created fresh: never one
    // that is already there, nor through a link. A name planted in the tree
    // (a link out of it, a hard link to another file) is never written
    // through; concurrent writers never share a file, and the last rename wins.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        auto token = epoch_pid_token();
        if (!token)
            return io_error(EINVAL);
        tmp = fmt::format("{}.{}.tmp", name, *token);
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 8))
            return io_error(errno);
    }
    auto fail = [&](int err) {
        ::unlinkat(dir, tmp.c_str(), 0);
        ::close(fd);
        return io_error(err);
    };
    // The mode given at creation is narrowed by the umask; the wanted one is set.
    if (::fchmod(fd, mode) != 0)
        return fail(errno);
    if (int err = fill(fd))
        return fail(err);
    if (durable && ::fsync(fd) != 0)
        return fail(errno);
    // Last, so that what it looks at has the least time to change before the rename.
    if (before_rename)
        if (auto refused = before_rename())
            return fail(refused.value());
    if (::renameat(dir, tmp.c_str(), target.is_absolute() ? AT_FDCWD : dir, target.c_str()) != 0)
        return fail(errno);
    ::close(fd);
    if (durable)
        (void)::fsync(dir);  // the rename itself; the file is whole either way
    return {};
}

Written atomic_write_mode(const fs::path& path, std::string_view text, mode_t mode) {
    std::string name = path.filename().string();
    if (name.empty() || !valid_utf8(name))
        name = "epoch";
    fs::path dir = path.has_filename() ? path.parent_path() : path;
    if (dir.empty())
        dir = ".";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return io_error(errno);
    // A path without a final component is renamed onto as it is spelled.
    const fs::path target = path.has_filename() ? path.filename() : fs::absolute(path);
    auto out = replace_in(dir_fd, name, target, mode, false,
                          [&](int fd) { return common::core::files::write_all(fd, text); });
    ::close(dir_fd);
    return out;
}

// `size` bytes of `source` from its start, in pieces.
int copy_bytes(int source, int dest, std::uint64_t size) {
    std::string buf(std::size_t(1) << 20, '\0');
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        ssize_t n = ::pread(source, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;  // shorter than it was when it was judged
        if (int err = common::core::files::write_all(dest, std::string_view(buf.data(), static_cast<std::size_t>(n))))
            return err;
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// A name `dir` holds itself: the rename never leaves the directory.
std::expected<std::string, std::error_code> plain(std::string_view name) {
    if (!no_follow::is_plain_name(name))
        return std::unexpected(std::error_code(EINVAL, std::generic_category()));
    return std::string(name);
}

}  // namespace

std::expected<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text) {
    return atomic_write_mode(path, text, 0600);
}

std::expected<void, std::error_code> atomic_copy_file(const fs::path& source, const fs::path& dest) {
    auto text = common::core::files::read_file(source);
    if (!text)
        return std::unexpected(text.error());
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // The copy keeps the source's permission bits, less write access for others.
    return atomic_write_mode(dest, *text, st.st_mode & 0755);
}

std::expected<void, std::error_code> atomic_write_in(const no_follow::Dir& dir, std::string_view name,
                                                     std::string_view text, unsigned mode,
                                                     const BeforeRename& before_rename) {
    auto own = plain(name);
    if (!own)
        return std::unexpected(own.error());
    return replace_in(
        dir.fd(), *own, *own, static_cast<mode_t>(mode & 0777), true,
        [&](int fd) { return common::core::files::write_all(fd, text); }, before_rename);
}

std::expected<void, std::error_code> atomic_copy_in(const no_follow::Dir& dir, std::string_view name, int source_fd,
                                                    std::uint64_t size, unsigned mode) {
    auto own = plain(name);
    if (!own)
        return std::unexpected(own.error());
    return replace_in(dir.fd(), *own, *own, static_cast<mode_t>(mode & 0777), true,
                      [&](int fd) { return copy_bytes(source_fd, fd, size); });
}

std::vector<std::string> leftover_temps(const no_follow::Dir& dir, std::string_view target, std::string_view suffix) {
    return leftovers_at(dir.fd(), target, suffix);
}

void remove_leftover_temps(const no_follow::Dir& dir, std::string_view target, std::string_view suffix) {
    remove_leftovers_at(dir.fd(), target, suffix);
}

std::expected<void, std::error_code> store_last_commune_epoch(std::string_view id, std::int64_t epoch) {
    return atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
    // Under the cursor's lock, which the echo commune's advance takes too: a
    // write of ours never falls between its read and its write.
    auto lock = lock::FileLock::file(commune_cursor_lock_path(id), COMMUNE_CURSOR_LOCK_PATIENCE);
    if (!lock)
        return;
    if (!store_last_commune_epoch(id, epoch))
        return;
    // What the echo commune told since is superseded: every line up to
    // `epoch` counts as communed.
    (void)no_follow::remove_entry(last_commune_place_path(id));
}

void write_last_commune_epoch_now(std::string_view id) {
    write_last_commune_epoch(id, common::core::time::now_epoch_secs());
}

// ---- perches ----

bool is_perch_online(std::string_view id) {
    std::error_code ec;
    if (!fs::exists(ready_file(id), ec))
        return false;
    auto info = common::core::records::read_info_json(info_file(id));
    if (!info)
        return false;
    if (auto pid = info->pid.numeric())
        return common::core::process::is_process_alive(*pid);
    return true;
}

std::vector<fs::path> perch_dirs() {
    std::vector<fs::path> out;
    const fs::path kivery = kivery_dir();
    auto entries = no_follow::list_dir(kivery);
    if (!entries)
        return out;
    for (const auto& entry : *entries) {
        // A link to a directory is listed, as a perch its callers refuse to
        // stop or empty through the link.
        std::error_code ec;
        if (entry.kind == no_follow::Kind::Dir ||
            (entry.kind == no_follow::Kind::Link && fs::is_directory(kivery / entry.name, ec)))
            out.push_back(kivery / entry.name);
    }
    return out;
}

std::vector<std::pair<std::string, common::core::records::InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, common::core::records::InfoJson>> out;
    for (const auto& dir : perch_dirs()) {
        auto info = common::core::records::read_info_json(dir / "info.json");
        if (!info)
            continue;
        std::string name = dir.filename().string();
        if (!valid_utf8(name))
            continue;
        out.emplace_back(std::move(name), std::move(*info));
    }
    return out;
}

bool is_worker_perch(std::string_view id) {
    auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0)
        return false;
    auto digits = id.substr(pos + 2);
    if (digits.empty())
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void soft_stop_perch(const fs::path& perch, std::string_view /*id*/) {
    // By descriptor: a perch or inbox that is a link is never walked, and one
    // swapped for a link meanwhile can't redirect the removes.
    auto dir = no_follow::Dir::open(perch);
    if (!dir)
        return;
    // `ready` first: the perch is offline for every observer before the rest goes.
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"})
        (void)dir->remove(marker);
    auto inbox = no_follow::Dir::open(perch / "inbox");
    if (!inbox)
        return;
    auto entries = inbox->entries();
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        const fs::path name(entry.name);
        if (name.has_extension() && name.extension() == ".msg")
            (void)inbox->remove(entry.name);
    }
}

}  // namespace common::core::kivery
