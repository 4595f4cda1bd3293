#pragma once
// Which dropped file the wrapper may consume. A file-drop announcement names
// a path that the wrapper reads, feeds to the Psyche and deletes, so only
// Self's own drop file qualifies: `<Self's cwd>/.claude/<self_id>-<kind>.md`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live::wrapper::file_drop {

// `<self_cwd>/.claude/<self_id>-<kind>.md`; nothing unless the cwd is absolute.
std::optional<std::filesystem::path> self_drop_path(std::string_view self_cwd, std::string_view self_id,
                                                    std::string_view kind);

// True when `path` names exactly that file: the same after removing "." and
// doubled separators, and without any ".." (a link on the way could make it
// name another file).
bool is_self_drop_path(std::string_view path, std::string_view self_cwd, std::string_view self_id,
                       std::string_view kind);

}  // namespace live::wrapper::file_drop
