/*
 * Lists the rows of an SQLite database file by reading its pages directly rather than through
 * SQLite. each_row checks the 100-byte header and derives the page size, usable size and page
 * count. It sets aside the pages found by free_pages, then walks the cell pointers of every other
 * page that is a table leaf. For each cell, payload gathers the local bytes and any overflow
 * chain, and record decodes them into Values for the callback. All reads go through one File,
 * which owns the descriptor, and each page is read whole into a reused buffer.
 */
#include "common/msg/leaf_rows.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "common/core/files.hpp"
#include "common/msg/file_format.hpp"

namespace common::msg::leaf_rows {

namespace {

constexpr unsigned char TABLE_LEAF = 0x0d;
// A cell that declares a larger payload is treated as damaged and skipped, which also bounds how
// far an overflow chain is followed.
constexpr std::size_t MAX_PAYLOAD = 1u << 30;  // SQLite's own limit on a value

using file_format::be16;
using file_format::be32;
using file_format::last_error;

// SQLite's variable-length integer at `p`, reading no further than `end`.
std::optional<std::uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
    // The first eight bytes give 7 bits each while their high bit is set, and a ninth byte gives
    // all 8 bits. For example, 0x81 0x00 yields 128. `p` is advanced past every byte consumed,
    // even on failure.
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p >= end)
            return std::nullopt;
        const unsigned char b = *p++;
        if (i == 8)
            return (v << 8) | b;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80))
            return v;
    }
    return std::nullopt;
}

class File {
public:
    explicit File(int fd) : held_(fd) {}

    // Page `n` (from 1) of `size` bytes; false when it can't be read whole.
    bool page(std::uint32_t n, std::size_t size, std::vector<unsigned char>& into) const {
        into.resize(size);
        // Page n begins at (n-1)*size, so page 1 is at offset 0. A read asked for 100 bytes of
        // page 1 therefore returns the file header.
        return file_format::read_at(held_.fd, into.data(), size, off_t(n - 1) * off_t(size));
    }

private:
    file_format::Fd held_;
};

struct Layout {
    std::size_t page_size = 0;
    std::size_t usable = 0;  // a page less the bytes reserved at its end
    // Counts whole pages of the file's size; a partial page at the end is never read.
    std::uint32_t pages = 0;
};

// The pages of the freelist (its trunk pages and the pages they list): what
// they hold are rows of an earlier day.
std::unordered_set<std::uint32_t> free_pages(const File& file, const Layout& l, const unsigned char* header) {
    std::unordered_set<std::uint32_t> free;
    std::vector<unsigned char> page;
    // Starts at the first trunk number in header bytes 32-35. Stops at page 0 or 1, at a number
    // past the file, or at a trunk already seen, so a cyclic list ends.
    for (std::uint32_t trunk = be32(header + 32); trunk >= 2 && trunk <= l.pages && !free.contains(trunk);) {
        free.insert(trunk);
        if (!file.page(trunk, l.page_size, page))
            break;
        const std::uint32_t listed = be32(page.data() + 4);
        // Trunk bytes 4-7 give the count of listed pages, which follow from byte 8. The bound
        // keeps a damaged count within the usable area.
        for (std::uint32_t k = 0; k < listed && 8 + 4 * (k + 1) <= l.usable; ++k)
            free.insert(be32(page.data() + 8 + 4 * k));
        trunk = be32(page.data());
    }
    return free;
}

// The payload of the cell at `cell` (of a table leaf page) with its
// overflow chain, or nothing when any of it does not read.
std::optional<std::string> payload(const File& file, const Layout& l, const unsigned char* cell,
                                   const unsigned char* end, std::uint64_t size) {
    // Local size follows the file format's rule for table leaves. With usable 4096, x is 4061 and
    // m is 489. A payload of 5000 gives k = 489 + 4511 % 4092 = 908, so 908 bytes are local and
    // 4092 bytes fill one overflow page.
    const std::size_t x = l.usable - 35;
    std::size_t local = size;
    if (size > x) {
        const std::size_t m = ((l.usable - 12) * 32 / 255) - 23;
        const std::size_t k = m + ((size - m) % (l.usable - 4));
        local = k <= x ? k : m;
    }
    // The local bytes and, when the payload overflows, the 4-byte first overflow page number must
    // end before the usable end.
    if (cell + local + (local < size ? 4 : 0) > end)
        return std::nullopt;
    std::string out(reinterpret_cast<const char*>(cell), local);
    if (local == size)
        return out;
    std::unordered_set<std::uint32_t> seen;
    std::vector<unsigned char> page;
    // Each overflow page holds its next page number in bytes 0-3 and content after. `seen` stops a
    // cycle, and the last page gives only what is still missing.
    for (std::uint32_t next = be32(cell + local); out.size() < size;) {
        if (next < 2 || next > l.pages || !seen.insert(next).second || !file.page(next, l.page_size, page))
            return std::nullopt;
        const std::size_t take = std::min<std::size_t>(l.usable - 4, size - out.size());
        out.append(reinterpret_cast<const char*>(page.data() + 4), take);
        next = be32(page.data());
    }
    return out;
}

// A record: its header of serial types, then their values.
std::optional<std::vector<Value>> record(const std::string& bytes) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = begin + bytes.size();
    const unsigned char* p = begin;
    auto header_size = varint(p, end);
    // The header size counts its own varint, so it can't be less than the bytes that varint took.
    if (!header_size || *header_size > bytes.size() || *header_size < std::uint64_t(p - begin))
        return std::nullopt;
    const unsigned char* types_end = begin + *header_size;
    const unsigned char* body = types_end;
    std::vector<Value> fields;
    while (p < types_end) {
        auto type = varint(p, types_end);
        if (!type)
            return std::nullopt;
        Value v;
        std::size_t n = 0;
        if (*type == 0) {
        } else if (*type <= 6) {
            n = *type <= 4 ? std::size_t(*type) : *type == 5 ? 6 : 8;
            if (body + n > end)
                return std::nullopt;
            // Starting from all ones when the top bit is set sign-extends the value. A type-1 byte
            // 0xff gives -1.
            std::uint64_t u = (body[0] & 0x80) ? ~std::uint64_t(0) : 0;  // sign-extended
            for (std::size_t i = 0; i < n; ++i)
                u = (u << 8) | body[i];
            v.type = Value::Type::Integer;
            v.integer = static_cast<std::int64_t>(u);
        } else if (*type == 7) {
            n = 8;
            if (body + n > end)
                return std::nullopt;
            std::uint64_t u = 0;
            for (std::size_t i = 0; i < n; ++i)
                u = (u << 8) | body[i];
            v.type = Value::Type::Real;
            std::memcpy(&v.real, &u, sizeof u);
        } else if (*type == 8 || *type == 9) {
            v.type = Value::Type::Integer;
            v.integer = *type == 9;
        } else if (*type >= 12) {
            // An even type is a blob and an odd type is text, of (type-12)/2 bytes: type 19 is 3
            // bytes of text.
            n = std::size_t((*type - 12) / 2);
            if (n > bytes.size() || body + n > end)
                return std::nullopt;
            v.type = *type % 2 ? Value::Type::Text : Value::Type::Blob;
            v.bytes.assign(reinterpret_cast<const char*>(body), n);
        } else {
            return std::nullopt;  // 10 and 11 are reserved
        }
        body += n;
        fields.push_back(std::move(v));
    }
    // The bodies must use the record exactly; leftover bytes reject it.
    if (body != end)
        return std::nullopt;
    return fields;
}

}  // namespace

std::expected<void, std::error_code> each_row(const std::filesystem::path& path,
                                              const std::function<void(Row&&)>& row) {
    auto fd = common::core::files::open_regular_file(path);
    if (!fd)
        return std::unexpected(fd.error());
    const File file(*fd);
    struct stat st {};
    unsigned char header[100];
    std::vector<unsigned char> first;
    if (::fstat(*fd, &st) != 0)
        return std::unexpected(last_error());
    // A file shorter than 100 bytes fails here as not a database.
    if (!file.page(1, sizeof header, first))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::memcpy(header, first.data(), sizeof header);
    Layout l;
    // The stored value 1 stands for 65536, which does not fit 16 bits.
    l.page_size = be16(header + 16) == 1 ? 65536 : be16(header + 16);
    // The 16-byte compare includes the literal's terminating NUL. At most page_size-480 reserved
    // bytes leaves at least 480 usable. An encoding field above 1 is rejected.
    if (std::memcmp(header, "SQLite format 3", 16) != 0 || l.page_size < 512 || l.page_size > 65536 ||
        (l.page_size & (l.page_size - 1)) != 0 || header[20] > l.page_size - 480 || be32(header + 56) > 1)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    l.usable = l.page_size - header[20];
    l.pages = std::uint32_t(std::size_t(st.st_size) / l.page_size);
    const auto free = free_pages(file, l, header);
    std::vector<unsigned char> page;
    for (std::uint32_t n = 1; n <= l.pages; ++n) {
        // An unreadable page is skipped, not reported.
        if (free.contains(n) || !file.page(n, l.page_size, page))
            continue;
        const std::size_t at = n == 1 ? 100 : 0;  // the first page begins with the file's header
        const unsigned char* h = page.data() + at;
        if (h[0] != TABLE_LEAF)
            continue;
        // A leaf's b-tree header is 8 bytes, with the cell count at offset 3 and the cell pointer
        // array right after it.
        const std::uint32_t cells = be16(h + 3);
        const unsigned char* end = page.data() + l.usable;
        for (std::uint32_t c = 0; c < cells && at + 8 + 2 * (c + 1) <= l.usable; ++c) {
            const std::uint32_t offset = be16(h + 8 + 2 * c);
            // A pointer into the header, into the pointer array or past the usable area skips that
            // cell.
            if (offset < at + 8 + 2 * cells || offset >= l.usable)
                continue;
            const unsigned char* p = page.data() + offset;
            auto size = varint(p, end);
            auto rowid = varint(p, end);
            if (!size || !rowid || *size > MAX_PAYLOAD)
                continue;
            auto bytes = payload(file, l, p, end, *size);
            if (!bytes)
                continue;
            auto fields = record(*bytes);
            if (fields)
                row(Row{static_cast<std::int64_t>(*rowid), std::move(*fields)});
        }
    }
    // Success holds even when no row was handed on.
    return {};
}

}  // namespace common::msg::leaf_rows
