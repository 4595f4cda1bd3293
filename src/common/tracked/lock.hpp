#pragma once
// Advisory lock on a worktree directory, so read-change-replace updates of its
// files from several processes (or threads) follow one another and none is lost.

#include <filesystem>

namespace common::tracked::lock {

class DirLock {
public:
    // Waits up to about five seconds for the lock; after that the caller goes on
    // unlocked rather than stall a hook (locked() tells which).
    explicit DirLock(const std::filesystem::path& dir);
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    ~DirLock();
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace common::tracked::lock
