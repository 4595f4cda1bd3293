/*
 * Takes exclusive flock locks on files and directories, waiting without limit or until a deadline
 * drawn from the caller's patience. A file lock opens the path without following a link and takes
 * the lock through take. It then checks with names that the path still names the locked inode, and
 * opens again when it does not. Each FileLock owns its descriptor; release, move assignment and
 * destruction close it, which drops the lock. A failure comes back as a Refusal carrying the path
 * and an errno.
 */
#include "common/core/lock.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace common::core::lock {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The deadline is fixed once, at the start, so every retry in on_file shares the same patience
// instead of starting it afresh.
Deadline deadline_of(Patience patience) {
    if (!patience)
        return std::nullopt;
    return Clock::now() + *patience;
}

// flock(fd, how) until `deadline`: 0, or the errno (EWOULDBLOCK when the wait ran out).
int take(int fd, int how, Deadline deadline) {
    // Without a deadline flock blocks, and a call interrupted by a signal (EINTR) is simply made
    // again.
    if (!deadline) {
        while (::flock(fd, how) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    }
    // flock has no time limit of its own: try, and sleep briefly between tries.
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0)
            return 0;
        // EINTR while polling counts as busy: it is tried again after the deadline check.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        // The deadline is checked only after a failed try, so a patience of 0 ms still makes one
        // attempt before giving up.
        if (Clock::now() >= *deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// No deadline is never past, so on_file keeps retrying a replaced file for as long as it takes.
bool past(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

bool Refusal::timed_out() const { return error == EWOULDBLOCK; }

std::string Refusal::message() const {
    return fmt::format("cannot lock {}: {}", path.string(),
                       timed_out() ? "another process holds it" : std::strerror(error));
}

Held FileLock::file(const std::filesystem::path& path, Patience patience) { return on_file(path, O_CREAT, patience); }

Held FileLock::existing_file(const std::filesystem::path& path, Patience patience) {
    return on_file(path, 0, patience);
}

Held FileLock::directory(const std::filesystem::path& path, Patience patience) { return on_directory(path, patience); }

Held FileLock::on_file(const std::filesystem::path& path, int create, Patience patience) {
    const Deadline deadline = deadline_of(patience);
    for (;;) {
        // A link planted at the lock's name is not followed (nor created through).
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | create, 0600);
        if (fd < 0)
            return std::unexpected(Refusal{path, errno});
        // The descriptor is closed here because no FileLock owns it yet.
        if (int err = take(fd, LOCK_EX, deadline)) {
            ::close(fd);
            return std::unexpected(Refusal{path, err});
        }
        FileLock held(fd);
        // Removed or replaced while this one waited on it: the lock of a file
        // nobody else will open again excludes no one.
        if (held.names(path))
            return held;
        // The lock on the stale file is dropped before the next open, so this process does not
        // hold it while it locks again.
        held.release();
        if (past(deadline))
            return std::unexpected(Refusal{path, ESTALE});
    }
}

Held FileLock::on_directory(const std::filesystem::path& path, Patience patience) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(Refusal{path, errno});
    if (int err = take(fd, LOCK_EX, deadline_of(patience))) {
        ::close(fd);
        return std::unexpected(Refusal{path, err});
    }
    return FileLock(fd);
}

// fstat of the held descriptor is compared with lstat of the path, so a link now standing at the
// path has its own inode and does not match.
bool FileLock::names(const std::filesystem::path& path) const {
    struct stat held{}, named{};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0)
        ::close(fd_);  // closing drops the lock
    fd_ = -1;
    locked_ = false;
}

}  // namespace common::core::lock
