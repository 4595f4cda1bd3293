#pragma once
// Whether a file holds a whole executable image: the first look at a newer
// build (newer_build), before it is run. The CLI writes a new version's files
// while sessions start, so a file can be there and still be cut short, or not
// yet be a file at all.

#include <cstdint>
#include <system_error>

namespace common::core::executable_image {

// No error when the `size` bytes of the file open at `fd` are a complete ELF
// image: its header, program header table and every segment, and its section
// header table and every section with bytes in the file, all lie within
// `size`, and the section-name table is one. ENOEXEC otherwise (also for an
// empty file). Read by offset; the file position is not used.
std::error_code check_complete(int fd, std::uint64_t size);

}  // namespace common::core::executable_image
