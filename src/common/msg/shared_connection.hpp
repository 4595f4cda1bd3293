#pragma once
// One open connection per store file for the whole process: a process that
// works on a spool or the registry many times (a poll emptying a backlog, a
// hook, a send) opens the file once, not once per statement. A connection is
// lent to one operation at a time; a second borrower of the same file at the
// same moment gets a connection of its own. Before each loan the file is
// looked at again, so a file that was replaced, moved or rewritten since is
// opened afresh, and a connection inherited across fork is never used.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/msg/sqlite.hpp"

namespace common::msg::shared_connection {

struct Entry;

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
    void drop();

private:
    std::unique_ptr<Entry> entry_;
    bool drop_ = false;
};

using Opener = std::function<sqlite::Result<sqlite::Connection>()>;

// The pooled connection of `file` when it still names the same file, else
// one from `open`. Open connections are kept for a few files at most.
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
