// The worktree locks.
#include "common/tracked/worktree_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"

namespace fs = std::filesystem;

namespace common::tracked::worktree_lock {

using common::tracked::error::TrackedError;

namespace {

// The locks of worktrees this thread holds, by lock file, and how often each
// is taken.
thread_local std::map<std::string, int> t_worktree_locks;

// The folder of the worktree locks, made when missing: never through a link
// (the lock files would be made wherever it points), nor a file in its place.
TrackedResult<void> locks_folder(const fs::path& dir) {
    if (common::core::kivery::refuse_linked_in_tree(dir))
        return std::unexpected(TrackedError::linked(dir));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (auto ec = common::core::kivery::make_private_dirs(dir))
            return std::unexpected(TrackedError::io(fmt::format("cannot make {}: {}", dir.string(), ec.message())));
        if (::lstat(dir.c_str(), &st) != 0)
            return std::unexpected(TrackedError::io(fmt::format("cannot make {}: {}", dir.string(), std::strerror(errno))));
    }
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(TrackedError::not_a_directory(dir));
    return {};
}

constexpr std::string_view WORKTREE_BUSY = "a repair or another save of it is still at work";

TrackedError lock_refused(const common::core::lock::Refusal& refusal) {
    return TrackedError::lock_refused(refusal, WORKTREE_BUSY);
}

// The lock file back at `path` when it was removed: linked again from its
// anchor, so that it is the very file a holder or a waiter still has open,
// or made anew when the anchor is gone too (or was never made).
TrackedResult<void> restore(const fs::path& path, const fs::path& anchor) {
    if (::link(anchor.c_str(), path.c_str()) == 0 || errno == EEXIST)
        return {};
    if (errno != ENOENT)
        return std::unexpected(lock_refused({path, errno}));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
        return std::unexpected(lock_refused({path, errno}));
    if (fd >= 0)
        ::close(fd);
    return {};
}

// Under the lock: the anchor names the locked file (made the first time,
// and set again when the two parted, as a lock file made anew by an older
// build). Best effort: without it a removed lock file is made anew.
void keep_anchor(const common::core::lock::FileLock& lock, const fs::path& path, const fs::path& anchor) {
    if (lock.names(anchor))
        return;
    const fs::path next = anchor.string() + ".new";
    (void)::unlink(next.c_str());
    if (::link(path.c_str(), next.c_str()) != 0)
        return;
    if (!lock.names(next) || ::rename(next.c_str(), anchor.c_str()) != 0)
        (void)::unlink(next.c_str());
}

// The lock of the file `path` names, brought back from its anchor when it
// was removed.
TrackedResult<common::core::lock::FileLock> take_worktree_lock(const fs::path& path, const fs::path& anchor) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + WORKTREE_LOCK_PATIENCE;
    for (;;) {
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        auto file = common::core::lock::FileLock::existing_file(path, left);
        if (file) {
            keep_anchor(*file, path, anchor);
            return std::move(*file);
        }
        if (file.error().error != ENOENT || Clock::now() >= deadline)
            return std::unexpected(lock_refused(file.error()));
        if (auto back = restore(path, anchor); !back)
            return std::unexpected(back.error());
    }
}

}  // namespace

WorktreeLock::WorktreeLock(std::string key, std::optional<common::core::lock::FileLock> lock)
    : key_(std::move(key)), lock_(std::move(lock)) {}

WorktreeLock::WorktreeLock(WorktreeLock&& other) noexcept
    : key_(std::exchange(other.key_, std::string())), lock_(std::move(other.lock_)) {
    other.lock_.reset();
}

WorktreeLock& WorktreeLock::operator=(WorktreeLock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, std::string());
        lock_ = std::move(other.lock_);
        other.lock_.reset();
    }
    return *this;
}

WorktreeLock::~WorktreeLock() { release(); }

void WorktreeLock::release() {
    if (!key_.empty())
        if (auto it = t_worktree_locks.find(key_); it != t_worktree_locks.end() && --it->second == 0)
            t_worktree_locks.erase(it);
    key_.clear();
    lock_.reset();
}

TrackedResult<WorktreeLock> lock_worktree(TrailerScope scope, std::string_view name) {
    if (!common::core::id_validate::validate_id_chars(name))
        return std::unexpected(TrackedError::invalid_id(std::string(name)));
    const fs::path dir = common::core::kivery::tracked_root() / ".locks";
    const std::string stem = fmt::format("{}-{}", scope == TrailerScope::Agent ? "agents" : "projects", name);
    const fs::path path = dir / (stem + ".lock");
    std::string key = path.string();
    if (auto it = t_worktree_locks.find(key); it != t_worktree_locks.end()) {
        ++it->second;
        return WorktreeLock(std::move(key), std::nullopt);
    }
    if (auto ready = locks_folder(dir); !ready)
        return std::unexpected(ready.error());
    auto lock = take_worktree_lock(path, dir / (stem + ".anchor"));
    if (!lock)
        return std::unexpected(lock.error());
    t_worktree_locks[key] = 1;
    return WorktreeLock(std::move(key), std::move(*lock));
}

}  // namespace common::tracked::worktree_lock
