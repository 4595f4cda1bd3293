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
// the errno of the open or the lock (ESTALE: the path kept naming another
// file than the one locked until the wait ran out).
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

// An exclusive lock, held from construction until destruction on
// a descriptor the lock owns; closing the descriptor releases it. It dies
// with its holder: the kernel drops it when the process ends.
//
// A file lock is had on the file its path names when it is had: a lock won
// on a file that was removed or replaced meanwhile (a waiter that opened it
// before) is let go and taken again on what the path names now, within the
// same patience.
class FileLock {
public:
    /// Locks the file at `path`, created (0600) when missing, never through a link.
    static Held file(const std::filesystem::path& path, Patience patience = std::nullopt);
    /// As file(), but a missing file is a refusal (ENOENT), never made.
    static Held existing_file(const std::filesystem::path& path, Patience patience = std::nullopt);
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
    /// Whether `path`, not followed, still names the locked file or directory.
    bool names(const std::filesystem::path& path) const;
    /// Lets go before the end of its life.
    void release();

private:
    static Held on_file(const std::filesystem::path& path, int create, Patience patience);
    static Held on_directory(const std::filesystem::path& path, Patience patience);
    explicit FileLock(int fd) : fd_(fd), locked_(true) {}

    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace common::core::lock
