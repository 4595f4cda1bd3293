#pragma once
// The directories of the home tree that its helpers own: made owner-only
// (0700) with their missing parents, and never made through a symbolic link
// planted below the root. common::core::kivery names them; this is how they
// are had.

#include <filesystem>
#include <optional>

namespace common::core::home_dirs {

// mkdir -p with private modes for a path that does not exist yet (an existing
// one is left as it is). Another process creating the same directory meanwhile
// is success. Returns 0 or the errno of the failing step.
int ensure_dir(const std::filesystem::path& dir);

// The first symbolic link among the components of `rel` below `root`.
std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& rel);

// The directories the helpers own below the root, with the words of their
// refusal when one is a link.
struct OwnedDir {
    const char* rel;
    const char* failure;
};
inline constexpr OwnedDir OWNED_DIRS[] = {
    {"kivery", "Failed to create kivery directory"},
    {"psyches/tracked", "Failed to create psyche directory"},
    {"status", "Failed to create status directory"},
    {"bin", "Failed to create bin dir"},
    {"pulses", "Failed to create pulse directory"},
    // Made only when a wrapper log is kept; a link there would take the logs
    // (and the renames of the older ones) out of the tree.
    {"status/previous", "Failed to create previous log directory"},
};

// `rel` under the home root, created when missing. kivery::home_root has
// refused a tree where it is a link; nothing is made through a link planted
// since, and a directory that can't be made shows up as the error of the
// write that needs it.
std::filesystem::path owned_dir(const std::filesystem::path& root, const std::filesystem::path& rel);

}  // namespace common::core::home_dirs
