#pragma once
// Small file helpers shared across the system.

#include <filesystem>
#include <optional>
#include <string>

namespace common::files {

// Whole file as bytes; empty optional when it can't be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// True when `path` names a regular file itself (not through a symbolic link)
// owned by the effective user. Files that other users or links could plant
// (drop files, legacy records) are read only when this holds.
bool is_own_regular_file(const std::filesystem::path& path);

// read_file, but only for is_own_regular_file paths; the file is opened
// without following a final symbolic link, and checked again once open.
std::optional<std::string> read_own_regular_file(const std::filesystem::path& path);

}  // namespace common::files
