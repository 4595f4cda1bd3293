#pragma once
// What the readers of SQLite's file formats by hand (wal_file, leaf_rows)
// share: its big-endian numbers, the files they hold open, and reads that
// take all they ask for.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace common::msg::file_format {

inline std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
inline std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }

// A descriptor, closed when it goes; -1 holds none.
struct Fd {
    int fd = -1;
    explicit Fd(int held) : fd(held) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// `io` (pread or pwrite) until all `n` bytes at `at` are done.
template <typename Io, typename Bytes>
bool all_at(Io io, int fd, Bytes* p, std::size_t n, off_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t moved = io(fd, p + done, n - done, at + off_t(done));
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        done += std::size_t(moved);
    }
    return true;
}

/// Reads `n` bytes at `at`; false at the end of the file or on an error.
inline bool read_at(int fd, unsigned char* into, std::size_t n, off_t at) { return all_at(::pread, fd, into, n, at); }
/// Writes `n` bytes at `at`; false on an error.
inline bool write_at(int fd, const unsigned char* from, std::size_t n, off_t at) {
    return all_at(::pwrite, fd, from, n, at);
}

/// errno as an error, EIO when a short read set none.
inline std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

}  // namespace common::msg::file_format
