/*
 * Creates owner-only directories component by component and finds symbolic links below a root with
 * `lstat`. `owned_dir` creates its directory only when no such link is found.
 */
#include "common/core/home_dirs.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace common::core::home_dirs {

namespace fs = std::filesystem;

int ensure_dir(const fs::path& dir) {
    struct stat st{};
    // A file or a FIFO at the name is no directory to write under.
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        // Root components are skipped, so `mkdir` is not called on "/".
        if (part == cur.root_path() || part == cur.root_name() || part == cur.root_directory())
            continue;
        // EEXIST from an existing or concurrently made component passes. The final `stat` still
        // rejects a non-directory.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    if (::stat(dir.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::optional<fs::path> first_link_below(const fs::path& root, const fs::path& rel) {
    fs::path cur = root;
    for (const auto& part : rel) {
        cur /= part;
        struct stat st{};
        if (::lstat(cur.c_str(), &st) != 0)
            return std::nullopt;  // missing from here on: nothing to follow
        if (S_ISLNK(st.st_mode))
            return cur;
    }
    return std::nullopt;
}

fs::path owned_dir(const fs::path& root, const fs::path& rel) {
    fs::path dir = root / rel;
    // A link below the root or a failed `ensure_dir` leaves the path uncreated, and the error is
    // dropped.
    if (!first_link_below(root, rel))
        (void)ensure_dir(dir);
    return dir;
}

}  // namespace common::core::home_dirs
