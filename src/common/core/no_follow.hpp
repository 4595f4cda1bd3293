#pragma once
// Removes, moves and directory walks in the home tree that never follow a
// symbolic link. A link planted where the tree holds a folder of ours would
// carry a walk or a remove to files outside it (or to other files of the
// tree); here a directory is reached by descriptor, each component below the
// home root opened without following a link (the root itself may be one), and
// entries are removed and renamed relative to that descriptor, so a link
// swapped in after a check cannot redirect them either. A link found as the
// last component of a remove or rename is acted on as itself; one found on
// the way to it is refused (ELOOP or ENOTDIR).
//
// Paths outside the home tree (tests, the user's project) have only their
// last directory component checked.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::core::no_follow {

/// One component of a path: not empty, not "." or "..", no separator (nor NUL).
bool is_plain_name(std::string_view name);

// What a directory entry is itself (a link is a link, whatever it names).
enum class Kind { File, Dir, Link, Other };

struct Entry {
    std::string name;
    Kind kind;
};

// A directory opened as described above; owns its descriptor (close-on-exec).
class Dir {
public:
    /// Opens `dir`, refusing a link at it or on the way to it below the home root.
    static std::expected<Dir, std::error_code> open(const std::filesystem::path& dir);

    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    /// Every entry but "." and "..", in listing order.
    std::expected<std::vector<Entry>, std::error_code> entries() const;
    /// Opens the directory `name` in this one; a link there is refused.
    std::expected<Dir, std::error_code> open_child(std::string_view name) const;
    /// Removes the entry `name` itself as a file: a file or a link is
    /// unlinked, a directory is left (EISDIR). A missing entry is no error.
    std::error_code remove(std::string_view name) const;
    /// Removes `name` and, when it is a directory, everything below it; a link
    /// met anywhere is removed as a link and never entered. Missing is no error.
    std::error_code remove_tree(std::string_view name) const;
    int fd() const { return fd_; }

private:
    explicit Dir(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Dir::open(dir) and its entries.
std::expected<std::vector<Entry>, std::error_code> list_dir(const std::filesystem::path& dir);
/// Dir::remove of the last component, in its parent opened by Dir::open; a
/// missing parent is no error either.
std::error_code remove_entry(const std::filesystem::path& path);
/// Dir::remove_tree of the last component, in its parent opened by Dir::open
/// (a linked `path` goes as a link); a missing parent is no error.
std::error_code remove_tree(const std::filesystem::path& path);
/// Renames the entry `from` itself to `to` (replacing what `to` names, a link
/// as a link), both parents opened by Dir::open.
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace common::core::no_follow
