#pragma once
// Advisory whole-file locks (flock) between processes and threads: the lock
// that read-change-replace updates of shared files take.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace common::core::lock {

// How long to wait for a lock another holder has; nullopt waits for as long
// as it takes.
using Patience = std::optional<std::chrono::milliseconds>;

class FileLock;

// Why a lock was not had: its holder kept it past the wait (EWOULDBLOCK), or
// the errno of the open or the lock.
struct Refusal {
    std::filesystem::path path;
    int error = 0;

    bool timed_out() const;
    /// "cannot lock <path>: another process holds it" or the system's words.
    std::string message() const;
};

// A lock held, or why not: a wait that ran out is a failure the caller must
// report, never a lock it goes on without.
using Held = std::expected<FileLock, Refusal>;

// An exclusive lock, held from construction until destruction on a
// descriptor the lock owns; closing the descriptor releases it. It dies with
// its holder: the kernel drops it when the process ends.
class FileLock {
public:
    /// Locks the file at `path`, created (0600) when missing, never through a link.
    static Held file(const std::filesystem::path& path, Patience patience = std::nullopt);
    /// Locks the directory at `path`.
    static Held directory(const std::filesystem::path& path, Patience patience = std::nullopt);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // True until released (or moved from).
    bool locked() const { return locked_; }
    // The locked descriptor (-1 once released).
    int fd() const { return fd_; }
    /// Lets go before the end of its life.
    void release();

private:
    // A lock that may not be held (told by locked(), why by error_):
    // file() and directory() turn that into a refusal.
    static FileLock on_file(const std::filesystem::path& path, Patience patience);
    static FileLock on_directory(const std::filesystem::path& path, Patience patience);
    static Held held_or_refused(FileLock lock, const std::filesystem::path& path);
    FileLock(int fd, int open_error, Patience patience);

    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

}  // namespace common::core::lock
