#pragma once
// Where Self's drop files are and which of them the wrapper may consume. A
// file-drop announcement names a path that the wrapper reads, feeds to the
// Psyche and deletes, so only Self's own drop file qualifies:
// `<project>/.claude/<self_id>-<kind>.md`. The inner poll that announces the
// drops and the wrapper that takes them find the project by one rule.
//
// A drop is taken before it is read: renamed aside in its `.claude`, so that
// a write that comes in meanwhile makes a new drop instead of being lost.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace live::wrapper::file_drop {

// The directory whose `.claude` holds Self's drop files: the absolute `cwd` of
// Self's perch record, else the current directory (a `poll --setup` perch
// records none; the wrapper's inner poll runs in the wrapper's directory).
std::filesystem::path drop_project_dir(std::string_view self_id);

// `<self_cwd>/.claude/<self_id>-<kind>.md`; nothing unless the cwd is absolute.
std::optional<std::filesystem::path> self_drop_path(std::string_view self_cwd, std::string_view self_id,
                                                    std::string_view kind);

// True when `path` names exactly that file: the same after removing "." and
// doubled separators, and without any ".." (a link on the way could make it
// name another file).
bool is_self_drop_path(std::string_view path, std::string_view self_cwd, std::string_view self_id,
                       std::string_view kind);

// Renames the drop to "<name>.taken-<UTC stamp>" beside it (in its directory
// reached without following a link: a linked `.claude` is refused) and
// returns the new name.
std::expected<std::filesystem::path, std::error_code> take(const std::filesystem::path& drop);

// Gives a taken file its drop name back, unless a new drop holds that name
// (EEXIST).
std::error_code put_back(const std::filesystem::path& taken, const std::filesystem::path& drop);

// A taken file left behind by a wrapper that did not finish it.
struct Leftover {
    std::string kind;  // "commune" or "signoff"
    std::filesystem::path taken;
    std::filesystem::path drop;  // the drop it was taken from
};

// The taken files of Self's drops in `<project>/.claude`, oldest name first.
std::vector<Leftover> leftovers(const std::filesystem::path& project_dir, std::string_view self_id);

}  // namespace live::wrapper::file_drop
