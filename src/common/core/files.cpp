#include "common/core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/no_follow.hpp"
#include "common/core/time.hpp"

namespace common::core::files {

namespace {

using Read = std::expected<std::string, std::error_code>;

std::unexpected<std::error_code> failure(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

// `size`: what fstat said, so that a large file is not copied over and over
// as it grows.
Read read_fd(int fd, std::size_t size = 0) {
    std::string data;
    data.reserve(size);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return data;
        } else if (errno != EINTR) {
            return failure(errno);
        }
    }
}

enum class Owner { Anyone, Own, OwnPrivate };

Read read_checked(const std::filesystem::path& path, Owner owner) {
    auto fd = open_regular_file(path);
    if (!fd)
        return std::unexpected(fd.error());
    Read out;
    struct stat st{};
    const bool own_only = owner != Owner::Anyone;
    if (own_only && (::fstat(*fd, &st) != 0 || st.st_uid != ::geteuid() ||
                     (owner == Owner::OwnPrivate && (st.st_mode & 077) != 0)))
        out = failure(EPERM);
    else
        out = read_fd(*fd, own_only ? static_cast<std::size_t>(st.st_size) : 0);
    ::close(*fd);
    return out;
}

}  // namespace

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return failure(errno);
    struct stat st{};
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

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    return read_checked(path, Owner::Anyone);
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

}  // namespace

std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::string_view label, std::string_view base) {
    const std::string name = path.filename().string();
    const std::string stem = base.empty() ? name : std::string(base);
    // Renamed within its directory reached without following a link, so the
    // file that goes aside is the one of the tree.
    auto dir = no_follow::Dir::open(path.parent_path());
    if (!dir)
        return std::unexpected(dir.error());
    std::string stamp = common::core::time::now_iso_utc();
    std::erase(stamp, ':');
    for (int n = 1; n < 100; ++n) {
        const std::string aside =
            stem + "." + std::string(label) + "-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
        // Two set-asides in one second must not overwrite each other.
        const int err = rename_no_replace(dir->fd(), name, aside);
        if (err == 0)
            return path.parent_path() / aside;
        if (err != EEXIST)
            return failure(err);
    }
    return failure(EEXIST);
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

std::error_code write_private_file(const std::filesystem::path& path, std::string_view text, WriteMode mode) {
    const int how = mode == WriteMode::Append ? O_APPEND : 0;
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | how, 0600);
    if (fd < 0)
        return {errno, std::generic_category()};
    struct stat st{};
    int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_uid != ::geteuid() ? EPERM : 0;
    // Truncated only once it is known to be a file of ours.
    if (err == 0 && mode == WriteMode::Truncate && ::ftruncate(fd, 0) != 0)
        err = errno;
    if (err == 0)
        err = write_all(fd, text);
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

}  // namespace common::core::files
