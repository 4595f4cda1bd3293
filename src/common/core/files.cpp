#include "common/core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/time.hpp"

namespace common::core::files {

namespace {

using Read = std::expected<std::string, std::error_code>;

std::unexpected<std::error_code> failure(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// How long a taken file waits for a writer that still holds it open.
constexpr std::chrono::milliseconds WRITER_PATIENCE{2000};
// Where no lease tells of writers, how long a taken file must lie unchanged.
constexpr std::chrono::milliseconds QUIET_INTERVAL{1000};

std::atomic<bool> g_leases_refused{false};

// `size`: what fstat said, so that a large file is not copied over and over
// as it grows. More than `max_bytes` is EFBIG.
Read read_fd(int fd, std::size_t size = 0, std::size_t max_bytes = UNBOUNDED) {
    std::string data;
    data.reserve(std::min(size, max_bytes));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > max_bytes - data.size())
                return failure(EFBIG);
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            return failure(errno);
        }
    }
}

enum class Owner { Anyone, Own, OwnPrivate };

// open_regular_file with the access `access` (O_RDONLY or O_RDWR, never
// creating); `st` is what fstat said of the file opened.
std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int access, struct stat& st) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer for ever.
    int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return failure(errno);
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err == 0) {
        // A regular file never blocks; reads go on in the ordinary mode.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            err = errno;
    }
    if (err != 0) {
        ::close(fd);
        return failure(err);
    }
    return fd;
}

// `seen`, when given, gets what fstat said before the read.
Read read_checked(const std::filesystem::path& path, Owner owner, std::size_t max_bytes = UNBOUNDED,
                  struct stat* seen = nullptr) {
    struct stat st{};
    auto fd = open_regular(path, O_RDONLY, st);
    if (!fd)
        return std::unexpected(fd.error());
    if (seen)
        *seen = st;
    Read out;
    if (owner != Owner::Anyone &&
        (st.st_uid != ::geteuid() || (owner == Owner::OwnPrivate && (st.st_mode & 077) != 0)))
        out = failure(EPERM);
    else if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        out = failure(EFBIG);  // told by its size: not one byte is read
    else
        out = read_fd(*fd, static_cast<std::size_t>(st.st_size), max_bytes);
    ::close(*fd);
    return out;
}

}  // namespace

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return open_regular(path, O_RDONLY, st);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    return read_checked(path, Owner::Anyone);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_checked(path, Owner::Anyone, max_bytes);
}

bool FileStamp::operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

std::expected<StampedText, std::error_code> read_stamped(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st{};
    auto text = read_checked(path, Owner::Anyone, max_bytes, &st);
    if (!text)
        return std::unexpected(text.error());
    return StampedText{std::move(*text), stamp_of(st)};
}

std::expected<std::string, std::error_code> read_named_input(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(errno);
    struct stat st{};
    Read out = ::fstat(fd, &st) != 0 ? failure(errno) : S_ISDIR(st.st_mode) ? failure(EISDIR) : read_fd(fd);
    ::close(fd);
    return out;
}

bool is_own_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::expected<std::string, std::error_code> read_own_regular_file(const std::filesystem::path& path) {
    return read_checked(path, Owner::Own);
}

std::expected<std::string, std::error_code> read_own_regular_file(const std::filesystem::path& path,
                                                                  std::size_t max_bytes) {
    return read_checked(path, Owner::Own, max_bytes);
}

std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& path) {
    return read_checked(path, Owner::OwnPrivate);
}

std::expected<std::filesystem::path, std::error_code> move_aside_unreadable(const std::filesystem::path& path) {
    return move_aside(path, "unreadable");
}

namespace {

// 0 or errno; EEXIST when `to` names an entry already.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st{};
    if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

// Renames the entry `name` of `dir_fd` to "<stem>.<label>-<UTC stamp>" (with
// "-2", "-3", ... when taken); the new name, or errno.
std::expected<std::string, int> rename_aside(int dir_fd, const std::string& name, const std::string& stem,
                                             std::string_view label) {
    std::string stamp = common::core::time::now_iso_utc();
    std::erase(stamp, ':');
    for (int n = 1; n < 100; ++n) {
        const std::string aside =
            stem + "." + std::string(label) + "-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
        // Two set-asides in one second must not overwrite each other.
        const int err = rename_no_replace(dir_fd, name, aside);
        if (err == 0)
            return aside;
        if (err != EEXIST)
            return std::unexpected(err);
    }
    return std::unexpected(EEXIST);
}

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Where no lease is granted: true once `fd`'s file lay unchanged (its size,
// its write and change times) for QUIET_INTERVAL, false when it still changed
// after that and the patience. A writer that holds it open and pauses longer
// than the interval is not seen: its later text is what the caller's second
// look (after its use) finds.
bool writes_settled(int fd) {
    constexpr auto STEP = std::chrono::milliseconds(20);
    struct stat last{};
    if (::fstat(fd, &last) != 0)
        return true;  // the read that follows meets the same error
    auto quiet = std::chrono::milliseconds(0);
    for (auto waited = std::chrono::milliseconds(0); quiet < QUIET_INTERVAL; waited += STEP) {
        if (waited >= QUIET_INTERVAL + WRITER_PATIENCE)
            return false;
        std::this_thread::sleep_for(STEP);
        struct stat now{};
        if (::fstat(fd, &now) != 0)
            return true;
        const bool unchanged = now.st_size == last.st_size && same_times(now.st_mtim, last.st_mtim) &&
                               same_times(now.st_ctim, last.st_ctim);
        quiet = unchanged ? quiet + STEP : std::chrono::milliseconds(0);
        last = now;
    }
    return true;
}

// True once no one holds `fd`'s file open for writing (only then is a read
// lease granted), or, where the file system grants no leases (NFS answers
// EINVAL), once the file lay unchanged a while; false when a writer still
// held it (or still wrote) after the patience.
bool writers_closed(int fd) {
    // An open in flight when the lease is granted breaks it, which signals its
    // holder: with SIGURG, ignored unless handled, not SIGIO, which would end us.
    if (g_leases_refused || ::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return writes_settled(fd);
    constexpr auto STEP = std::chrono::milliseconds(2);
    for (auto waited = std::chrono::milliseconds(0);; waited += STEP) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return true;
        }
        if (errno != EAGAIN)
            return writes_settled(fd);
        if (waited >= WRITER_PATIENCE)
            return false;
        std::this_thread::sleep_for(STEP);
    }
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::string_view label, std::string_view base) {
    const std::string name = path.filename().string();
    // Renamed within its directory reached without following a link, so the
    // file that goes aside is the one of the tree.
    auto dir = no_follow::Dir::open(path.parent_path());
    if (!dir)
        return std::unexpected(dir.error());
    auto aside = rename_aside(dir->fd(), name, base.empty() ? name : std::string(base), label);
    if (!aside)
        return failure(aside.error());
    return path.parent_path() / *aside;
}

void refuse_leases_for_testing(bool refuse) { g_leases_refused = refuse; }

std::expected<TakenFile, TakeFailure> take_own_file(const std::filesystem::path& path, std::string_view label,
                                                    std::string_view base) {
    auto refused = [](int err) { return std::unexpected(TakeFailure{{err, std::generic_category()}, {}}); };
    const std::string name = path.filename().string();
    auto dir = no_follow::Dir::open(path.parent_path());
    if (!dir)
        return std::unexpected(TakeFailure{dir.error(), {}});
    struct stat before{};
    if (::fstatat(dir->fd(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return refused(errno);
    if (S_ISLNK(before.st_mode))
        return refused(ELOOP);
    if (!S_ISREG(before.st_mode))
        return refused(EINVAL);
    if (before.st_uid != ::geteuid())
        return refused(EPERM);
    auto aside = rename_aside(dir->fd(), name, base.empty() ? name : std::string(base), label);
    if (!aside)
        return refused(aside.error());
    const std::filesystem::path taken = path.parent_path() / *aside;
    auto kept = [&](int err) { return std::unexpected(TakeFailure{{err, std::generic_category()}, taken}); };
    // Read by its new name in the same directory: what was looked at is what is read.
    int fd = ::openat(dir->fd(), aside->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return kept(errno);
    struct stat st{};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    // Swapped between the look and the rename: not the file that was looked at.
    if (err == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_ino != before.st_ino ||
                     st.st_dev != before.st_dev))
        err = EINVAL;
    // A writer that opened it before it was taken may still be writing into
    // it: read once it closed. One that keeps it open leaves it unread.
    if (err == 0 && !writers_closed(fd))
        err = EBUSY;
    if (err == 0 && ::fstat(fd, &st) != 0)
        err = errno;
    Read data = err == 0 ? read_fd(fd, static_cast<std::size_t>(st.st_size)) : failure(err);
    ::close(fd);
    if (!data)
        return kept(data.error().value());
    return TakenFile{taken, std::move(*data), st.st_mtime};
}

std::error_code rename_beside(const std::filesystem::path& path, std::string_view new_name) {
    auto dir = no_follow::Dir::open(path.parent_path());
    if (!dir)
        return dir.error();
    const int err = rename_no_replace(dir->fd(), path.filename().string(), std::string(new_name));
    return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

namespace {

// Appends `data` to `fd` (opened O_APPEND): 0, or errno after the part that
// was written is cut off again. Cut only while the file ends where our last
// piece did and our pieces lie end to end: another appender's text that came
// in between is never cut.
int append_or_undo(int fd, std::string_view data) {
    off_t start = -1, end = -1;
    bool whole_run = true;
    for (std::string_view rest = data; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            struct stat st{};
            if (start >= 0 && whole_run && ::fstat(fd, &st) == 0 && st.st_size == end)
                (void)::ftruncate(fd, start);
            return err;
        }
        // O_APPEND moved the offset to the file's end, then past what was written.
        const off_t now = ::lseek(fd, 0, SEEK_CUR);
        if (start < 0)
            start = now - n;
        else if (now - n != end)
            whole_run = false;
        end = now;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::error_code write_private_file(const std::filesystem::path& path, std::string_view text, WriteMode mode) {
    const int how = mode == WriteMode::CreateNew ? O_EXCL : mode == WriteMode::Truncate ? 0 : O_APPEND;
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
    // O_RDWR for AppendLine: the last byte is looked at.
    const int access = mode == WriteMode::AppendLine ? O_RDWR : O_WRONLY;
    int fd = ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | how, 0600);
    if (fd < 0)
        return {errno, std::generic_category()};
    struct stat st{};
    int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_uid != ::geteuid() ? EPERM : 0;
    // Truncated only once it is known to be a file of ours.
    if (err == 0 && mode == WriteMode::Truncate && ::ftruncate(fd, 0) != 0)
        err = errno;
    bool line_break = false;
    if (err == 0 && mode == WriteMode::AppendLine && st.st_size > 0) {
        char last = '\n';  // a file emptied meanwhile has no line to end
        if (::pread(fd, &last, 1, st.st_size - 1) < 0)
            err = errno;
        line_break = last != '\n';
    }
    // One write: the line feed and the text are never parted by another append.
    if (err == 0) {
        const std::string data = line_break ? "\n" + std::string(text) : std::string(text);
        err = mode == WriteMode::Truncate ? write_all(fd, data) : append_or_undo(fd, data);
    }
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

std::error_code replace_whole(const std::filesystem::path& path, std::string_view text,
                              const std::optional<FileStamp>& read_as) {
    const std::string name = path.filename().string();
    auto dir = no_follow::Dir::open(path.parent_path());
    if (!dir)
        return dir.error();
    struct stat st{};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {errno, std::generic_category()};
    // Refused rather than changed: a replacement is a new file, so it would
    // be ours, and any other name of the old one would keep the old text.
    int err = S_ISLNK(st.st_mode)         ? ELOOP
              : !S_ISREG(st.st_mode)      ? EINVAL
              : st.st_uid != ::geteuid()  ? EPERM
              : (st.st_mode & S_IWUSR) == 0 ? EACCES
              : st.st_nlink > 1           ? EMLINK
                                          : 0;
    // A mode that lets its owner write but not us (an ACL, a read-only mount)
    // is respected the same way.
    if (err == 0 && ::faccessat(dir->fd(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    if (err != 0)
        return {err, std::generic_category()};
    // Looked at again just before the rename: a save made while the new
    // text was written and flushed would otherwise be replaced by it.
    const auto still_as_read = [&]() -> std::error_code {
        struct stat now{};
        if (::fstatat(dir->fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return {errno, std::generic_category()};
        return stamp_of(now) == *read_as ? std::error_code() : std::error_code(ESTALE, std::generic_category());
    };
    auto written = kivery::atomic_write_in(*dir, name, text, st.st_mode & 07777,
                                           read_as ? kivery::BeforeRename(still_as_read) : kivery::BeforeRename());
    return written ? std::error_code() : written.error();
}

}  // namespace common::core::files
