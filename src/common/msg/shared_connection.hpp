#pragma once
// One open connection per store file for the whole process: a process that
// works on a spool or the registry many times (a poll emptying a backlog, a
// hook, a send) opens the file once, not once per statement. A connection is
// lent to one operation at a time; a second borrower of the same file at the
// same moment gets a connection of its own. Before each loan the file is
// looked at again, so a file that was replaced, moved or rewritten since is
// opened afresh, and a connection inherited across fork is never used. A
// file can still be moved away while a loan waits for its lock: the borrower
// asks still_named() once it has the lock.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/msg/sqlite.hpp"

namespace common::msg::shared_connection {

struct Entry;

// What tells a file from the one that took its name: device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
// The file `path` names itself (a link is not followed), when it is a regular file.
std::optional<FileId> file_id(const std::filesystem::path& path);

// A connection borrowed for one operation. It goes back to the pool when the
// lease ends, unless the operation failed (drop()): a connection that met an
// error is closed, so the next one starts clean.
class Lease {
public:
    explicit Lease(std::unique_ptr<Entry> entry);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    sqlite::Connection& db();
    // When the borrower last did its periodic upkeep on this connection
    // (nothing for a connection opened for this lease).
    std::optional<std::chrono::steady_clock::time_point>& last_upkeep();
    // Whether the path still names the file the connection has open: false
    // once that file was moved away or replaced (a heal), when what the
    // connection writes would reach no reader.
    bool still_named() const;
    void drop();

private:
    std::unique_ptr<Entry> entry_;
    bool drop_ = false;
};

using Opener = std::function<sqlite::Result<sqlite::Connection>()>;

// The pooled connection of `file` when it still names the same file, else
// one from `open`, taken as a connection to the file `file` named just
// before (a file that took the name meanwhile fails still_named()). Open
// connections are kept for a few files at most.
sqlite::Result<Lease> borrow(const std::filesystem::path& file, const Opener& open);

// Runs `op` on a borrowed connection; a failed result drops the connection.
template <typename T, typename Op>
sqlite::Result<T> with(const std::filesystem::path& file, const Opener& open, Op op) {
    auto lease = borrow(file, open);
    if (!lease)
        return std::unexpected(lease.error());
    sqlite::Result<T> r = op(*lease);
    if (!r)
        lease->drop();
    return r;
}

}  // namespace common::msg::shared_connection
