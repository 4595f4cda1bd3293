/*
 * Decides whether a file holds a whole ELF image by reading fixed-size headers and tables with
 * pread at explicit offsets and checking that every region they point to fits within the caller's
 * size. check_complete first checks the identification bytes (magic, native byte order, 32- or
 * 64-bit class), then runs the same check template on the matching header structs. Every failure,
 * including a short read, yields ENOEXEC.
 */
#include "common/core/executable_image.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <elf.h>
#include <unistd.h>

namespace common::core::executable_image {

namespace {

std::error_code not_executable() { return {ENOEXEC, std::generic_category()}; }

// [offset, offset + length) lies within the first `size` bytes.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Testing offset first keeps size - offset from wrapping, and comparing against it avoids
    // overflow in offset + length: offset 10, length 5, size 12 gives 5 <= 2, false.
    return offset <= size && length <= size - offset;
}

bool read_at(int fd, void* into, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<char*>(into);
    while (length > 0) {
        // A short read goes on from the advanced offset; a return of 0 means the file ended early,
        // and the read fails.
        ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A table of `count` entries of type T at `offset`, each within the file.
template <class T>
bool read_table(int fd, std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t size,
                std::vector<T>& out) {
    // Bounding count by size / sizeof(T) before multiplying keeps count * sizeof(T) from
    // overflowing; an entry size other than the struct's own is refused.
    if (entry_size != sizeof(T) || count > size / sizeof(T) || !within(offset, count * sizeof(T), size))
        return false;
    out.resize(static_cast<std::size_t>(count));
    return count == 0 || read_at(fd, out.data(), out.size() * sizeof(T), offset);
}

template <class Ehdr, class Phdr, class Shdr>
std::error_code check(int fd, std::uint64_t size) {
    Ehdr eh{};
    if (!within(0, sizeof eh, size) || !read_at(fd, &eh, sizeof eh, 0))
        return not_executable();
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        return not_executable();
    std::vector<Phdr> segments;
    // An image with no program headers is refused.
    if (eh.e_phnum == 0 || !read_table(fd, eh.e_phoff, eh.e_phnum, eh.e_phentsize, size, segments))
        return not_executable();
    for (const Phdr& ph : segments)
        if (!within(ph.p_offset, ph.p_filesz, size))
            return not_executable();
    // The section table comes last in the file: a file cut short loses it
    // first, and one written out of order holds zeros there.
    std::vector<Shdr> sections;
    if (eh.e_shoff == 0 || eh.e_shnum == 0 || !read_table(fd, eh.e_shoff, eh.e_shnum, eh.e_shentsize, size, sections))
        return not_executable();
    for (const Shdr& sh : sections)
        if (sh.sh_type != SHT_NOBITS && !within(sh.sh_offset, sh.sh_size, size))
            return not_executable();
    // The name table's index must point at an existing string-table section; SHN_UNDEF means there
    // is none.
    if (eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= sections.size() ||
        sections[eh.e_shstrndx].sh_type != SHT_STRTAB)
        return not_executable();
    return {};
}

}  // namespace

std::error_code check_complete(int fd, std::uint64_t size) {
    unsigned char ident[EI_NIDENT]{};
    if (!within(0, sizeof ident, size) || !read_at(fd, ident, sizeof ident, 0))
        return not_executable();
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return not_executable();
    // Only images in this machine's byte order are read as they are.
    const unsigned char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != native)
        return not_executable();
    if (ident[EI_CLASS] == ELFCLASS64)
        return check<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, size);
    if (ident[EI_CLASS] == ELFCLASS32)
        return check<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, size);
    return not_executable();
}

}  // namespace common::core::executable_image
