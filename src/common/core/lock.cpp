#include "common/core/lock.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace common::core::lock {

bool Refusal::timed_out() const { return error == EWOULDBLOCK; }

std::string Refusal::message() const {
    return fmt::format("cannot lock {}: {}", path.string(),
                       timed_out() ? "another process holds it" : std::strerror(error));
}

Held FileLock::held_or_refused(FileLock lock, const std::filesystem::path& path) {
    if (!lock.locked_)
        return std::unexpected(Refusal{path, lock.error_ ? lock.error_ : EWOULDBLOCK});
    return lock;
}

Held FileLock::file(const std::filesystem::path& path, Patience patience) {
    return held_or_refused(on_file(path, patience), path);
}

Held FileLock::directory(const std::filesystem::path& path, Patience patience) {
    return held_or_refused(on_directory(path, patience), path);
}

FileLock FileLock::on_file(const std::filesystem::path& path, Patience patience) {
    // A link planted at the lock's name is not followed (nor created through).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return FileLock(fd, fd < 0 ? errno : 0, patience);
}

FileLock FileLock::on_directory(const std::filesystem::path& path, Patience patience) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return FileLock(fd, fd < 0 ? errno : 0, patience);
}

FileLock::FileLock(int fd, int open_error, Patience patience) : fd_(fd), error_(open_error) {
    if (fd_ < 0)
        return;
    if (!patience) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
        locked_ = true;
        return;
    }
    // flock has no time limit of its own: try, and sleep briefly between tries.
    const auto deadline = std::chrono::steady_clock::now() + *patience;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = errno;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = EWOULDBLOCK;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
        error_ = other.error_;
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
