#pragma once
// Advisory whole-file locks (flock) between processes and threads: the lock
// that read-change-replace updates of shared files take.

#include <chrono>
#include <filesystem>
#include <optional>

namespace common::core::lock {

// How long to wait for a lock another holder has; nullopt waits for as long
// as it takes.
using Patience = std::optional<std::chrono::milliseconds>;

// An exclusive lock, held from construction until destruction on a
// descriptor the lock owns; closing the descriptor releases it.
class FileLock {
public:
    // Locks the file at `path`, created (0600) when missing.
    static FileLock on_file(const std::filesystem::path& path, Patience patience = std::nullopt);
    // Locks the directory at `path`.
    static FileLock on_directory(const std::filesystem::path& path, Patience patience = std::nullopt);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // False when the file could not be opened or the wait ran out; the
    // caller decides whether to go on unlocked.
    bool locked() const { return locked_; }
    // The errno of the failed open or lock; 0 while locked.
    int error() const { return error_; }
    // The locked descriptor (-1 when the open failed).
    int fd() const { return fd_; }

private:
    FileLock(int fd, int open_error, Patience patience);
    void release();

    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

}  // namespace common::core::lock
