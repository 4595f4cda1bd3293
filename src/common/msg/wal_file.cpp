#include "common/msg/wal_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/core/files.hpp"
#include "common/msg/file_format.hpp"

namespace common::msg::wal_file {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t MAGIC = 0x377f0682;  // its low bit says which order the checksum reads words in
constexpr std::uint32_t VERSION = 3007000;
constexpr std::size_t HEADER = 32, FRAME_HEADER = 24;

using file_format::be32;
using file_format::Fd;
using file_format::last_error;
using file_format::read_at;
using file_format::write_at;

std::uint32_t le32(const unsigned char* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

struct Checksum {
    std::uint32_t s0 = 0, s1 = 0;
    bool operator==(const Checksum&) const = default;
};

// SQLite's WAL checksum of `n` bytes (a multiple of 8), going on from `c`.
Checksum add(Checksum c, const unsigned char* p, std::size_t n, bool big_endian) {
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint32_t x0 = big_endian ? be32(p + i) : le32(p + i);
        const std::uint32_t x1 = big_endian ? be32(p + i + 4) : le32(p + i + 4);
        c.s0 += x0 + c.s1;
        c.s1 += x1 + c.s0;
    }
    return c;
}

// One frame as walk() meets it.
struct Frame {
    std::size_t index = 0;           // from 1
    std::uint32_t page = 0;          // the page it carries
    std::uint32_t commit_pages = 0;  // the database's size in pages after it, on a commit frame; else 0
    bool whole = false;              // SQLite reads it, or it is whole past where SQLite stops
    const unsigned char* data = nullptr;
    std::uint32_t page_size = 0;     // the bytes at `data`
};

// Frames are read this many bytes at a time (whole frames, one at least):
// a WAL of a thousand frames costs some dozens of reads, not one per frame,
// into a buffer small enough for the heap to hand out again without new
// pages to fault in.
constexpr std::size_t BLOCK = 64 << 10;
// How far past a frame of another salt a frame of the header's salt still
// shows that frame damaged rather than left over: further than a damaged
// sector or page of the file system reaches.
constexpr std::size_t LOOK_AHEAD = 64 << 10;

bool same_salt(const unsigned char* frame_header, const unsigned char* head) {
    return std::memcmp(frame_header + 8, head + 16, 8) == 0;
}

// SQLite starts a WAL over with its header's salt-1 one more than before, so
// a frame left from before carries a page and a salt-1 a little below the
// header's. A frame of any other salt (zeros that never reached the disk,
// bytes of something else) is damage however long the stretch of it runs.
constexpr std::uint32_t STARTS_OVER_BEHIND = 1u << 16;

bool left_from_before(const unsigned char* frame_header, const unsigned char* head) {
    const std::uint32_t behind = be32(head + 16) - be32(frame_header + 8);  // wraps as the salt does
    return be32(frame_header) != 0 && behind >= 1 && behind <= STARTS_OVER_BEHIND;
}

// Whether one of the frames within LOOK_AHEAD after frame `i` (of `in_file`)
// carries the header's salt.
std::expected<bool, std::error_code> salt_follows(int fd, const unsigned char* head, std::size_t i,
                                                  std::size_t in_file, std::size_t frame_size) {
    const std::size_t n = std::min(in_file - i, std::max<std::size_t>(1, LOOK_AHEAD / frame_size));
    if (n == 0)
        return false;
    std::vector<unsigned char> span((n - 1) * frame_size + FRAME_HEADER);
    if (!read_at(fd, span.data(), span.size(), off_t(HEADER + i * frame_size)))
        return std::unexpected(last_error());
    for (std::size_t k = 0; k < n; ++k)
        if (same_salt(span.data() + k * frame_size, head))
            return true;
    return false;
}

// Walks the frames of the WAL open at `fd`, handing each to `on_frame`. A
// frame SQLite reads is one of the unbroken run from the first whose
// checksums hold in a chain from the header; past the first that fails, a
// frame is whole when its own checksum holds going on from the checksum its
// predecessor stored, with the header's salts, so a damaged frame breaks the
// chain for itself only. A checkpoint lets the next writer start the WAL
// over from its first frame with new salts, leaving the frames past what it
// writes from before: no reader takes them, and the walk ends at the first
// of them (a frame of an earlier salt with none of the header's soon after it).
template <typename OnFrame>
std::expected<Look, std::error_code> walk(int fd, OnFrame&& on_frame) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(last_error());
    Look look;
    unsigned char head[HEADER];
    if (std::size_t(st.st_size) < HEADER || !read_at(fd, head, HEADER, 0))
        return look;
    const std::uint32_t magic = be32(head), page_size = be32(head + 8);
    if ((magic & ~1u) != MAGIC || be32(head + 4) != VERSION || page_size < 512 || page_size > 65536 ||
        (page_size & (page_size - 1)) != 0)
        return look;  // not a WAL SQLite would read, nor one we can
    const bool big_endian = (magic & 1) != 0;
    const Checksum stored_head{be32(head + 24), be32(head + 28)};
    const std::size_t frame_size = FRAME_HEADER + page_size;
    const std::size_t in_file = (std::size_t(st.st_size) - HEADER) / frame_size;
    // A header whose own checksum fails makes SQLite read no frame at all.
    bool in_run = add({}, head, 24, big_endian) == stored_head;
    if (!in_run && in_file > 0)
        look.stops_at = 1;
    Checksum before = stored_head;  // as the previous frame (or the header) stored it
    const std::size_t per_block = std::max<std::size_t>(1, BLOCK / frame_size);
    std::vector<unsigned char> block(std::min(per_block, in_file) * frame_size);
    std::size_t block_first = 0, block_frames = 0;  // the block holds frames block_first + 1 ...
    for (std::size_t i = 1; i <= in_file; ++i) {
        if (i > block_first + block_frames) {
            block_first = i - 1;
            block_frames = std::min(per_block, in_file - block_first);
            if (!read_at(fd, block.data(), block_frames * frame_size, off_t(HEADER + block_first * frame_size)))
                return std::unexpected(last_error());
        }
        const unsigned char* h = block.data() + (i - 1 - block_first) * frame_size;
        const bool ours = same_salt(h, head);
        if (!ours && left_from_before(h, head)) {
            auto damaged = salt_follows(fd, head, i, in_file, frame_size);
            if (!damaged)
                return std::unexpected(damaged.error());
            if (!*damaged)
                break;
        }
        look.frames = i;
        const Checksum stored{be32(h + 16), be32(h + 20)};
        const bool holds = be32(h) != 0 && ours &&
                           add(add(before, h, 8, big_endian), h + FRAME_HEADER, page_size, big_endian) == stored;
        const std::uint32_t commit_pages = be32(h + 4);
        if (in_run && !holds) {
            in_run = false;
            look.stops_at = i;
        } else if (in_run && commit_pages != 0) {
            look.read_to = i;
        } else if (!in_run && holds && commit_pages != 0) {
            ++look.lost_commits;
        }
        on_frame(Frame{i, be32(h), commit_pages, holds, h + FRAME_HEADER, page_size});
        before = stored;
    }
    return look;
}

std::expected<int, std::error_code> open_wal(const fs::path& db_file) {
    return common::core::files::open_regular_file(db_file.string() + "-wal");
}

}  // namespace

std::expected<Look, std::error_code> look(const fs::path& db_file) {
    auto fd = open_wal(db_file);
    if (!fd)
        return fd.error() == std::errc::no_such_file_or_directory ? std::expected<Look, std::error_code>(Look{})
                                                                   : std::unexpected(fd.error());
    Fd held{*fd};
    return walk(held.fd, [](const Frame&) {});
}

sqlite::Result<void> check(const fs::path& db_file) {
    auto seen = look(db_file);
    if (!seen)
        return std::unexpected(sqlite::filesystem_error(seen.error(), "could not read " + db_file.string() + "-wal"));
    if (seen->lost_commits == 0)
        return {};
    return std::unexpected(sqlite::Error{
        sqlite::Error::Kind::Sqlite, SQLITE_CORRUPT,
        db_file.filename().string() + "-wal is damaged at frame " + std::to_string(seen->stops_at) + ": " +
            std::to_string(seen->lost_commits) + " commit" + (seen->lost_commits == 1 ? "" : "s") +
            " written after it would be lost"});
}

std::expected<bool, std::error_code> write_image(const fs::path& db_file, const fs::path& image) {
    auto wal = open_wal(db_file);
    if (!wal)
        return wal.error() == std::errc::no_such_file_or_directory ? std::expected<bool, std::error_code>(false)
                                                                    : std::unexpected(wal.error());
    Fd held{*wal};
    std::size_t last_commit = 0;
    auto first = walk(held.fd, [&](const Frame& f) {
        if (f.whole && f.commit_pages != 0)
            last_commit = f.index;
    });
    if (!first)
        return std::unexpected(first.error());
    if (last_commit == 0)
        return false;
    (void)::unlink(image.c_str());
    Fd out{::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return std::unexpected(last_error());
    if (auto main = common::core::files::open_regular_file(db_file)) {
        Fd in{*main};
        std::vector<unsigned char> chunk(1 << 20);
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(in.fd, chunk.data(), chunk.size(), at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(last_error());
            if (got == 0)
                break;
            if (!write_at(out.fd, chunk.data(), std::size_t(got), at))
                return std::unexpected(last_error());
            at += got;
        }
    } else if (main.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(main.error());
    }
    off_t size = 0;
    std::error_code failed;
    auto second = walk(held.fd, [&](const Frame& f) {
        if (failed || !f.whole || f.index > last_commit)
            return;
        if (!write_at(out.fd, f.data, f.page_size, off_t(f.page - 1) * off_t(f.page_size)))
            failed = last_error();
        if (f.commit_pages != 0)
            size = off_t(f.commit_pages) * off_t(f.page_size);
    });
    if (!second)
        return std::unexpected(second.error());
    if (failed)
        return std::unexpected(failed);
    if (::ftruncate(out.fd, size) != 0)
        return std::unexpected(last_error());
    return true;
}

}  // namespace common::msg::wal_file
