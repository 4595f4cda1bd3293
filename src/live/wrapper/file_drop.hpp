#pragma once
// Where Self's drop files are and which of them the wrapper may consume. A
// file-drop announcement names a path that the wrapper reads, feeds to the
// Psyche and deletes, so only Self's own drop file qualifies:
// `<project>/.claude/<self_id>-<kind>.md`. The inner poll that announces the
// drops and the wrapper that takes them find the project by one rule. How a
// drop is taken, read and given back is live::drop_file's, for the wrapper
// and the context download alike.

#include <filesystem>
#include <optional>
#include <string_view>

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

}  // namespace live::wrapper::file_drop
